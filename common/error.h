// Error values. An operation that can fail returns an Error (or a Result<T>)
// instead of throwing; success is the absence of an error. Errors carry only a
// message text, which is what every caller logs or compares.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace azd {

struct Error {
  std::string message;

  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& Message() const { return message; }
  bool operator==(const Error&) const = default;
};

// Absent on success.
using Status = std::optional<Error>;

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace azd
