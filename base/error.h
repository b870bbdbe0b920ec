// Error values. An operation that can fail returns a Status (or a Result<T>)
// instead of throwing. An Error carries the message text every caller logs or
// compares, and a coarse code that lets a caller tell, say, a row that is not
// there from a database that cannot be read; the code never changes a text.
// None of the three types may be dropped unseen: each is [[nodiscard]], and a
// result that is deliberately ignored says why where it is ignored.
//
// Thread-safety: plain values; const access from several threads is safe.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace azd {

enum class ErrorCode {
  Internal,  // a fault of this program's own logic or of a library it calls
  NotFound,  // what was asked for is not there (a cache row, a file)
  Input,     // what the user or the host gave is not valid
  IO,        // the file system or the local database failed
  Remote,    // Azure (or the network on the way) answered with a failure
};

struct [[nodiscard]] Error {
  std::string message;
  ErrorCode code = ErrorCode::Internal;

  explicit Error(std::string text, ErrorCode kind = ErrorCode::Internal) : message(std::move(text)), code(kind) {}
  const std::string& Message() const { return message; }
  ErrorCode Code() const { return code; }
  // Errors are told apart by their texts, as callers always have; the code
  // only classifies a text and never makes two equal texts differ.
  bool operator==(const Error& other) const { return message == other.message; }
};

// The outcome of an operation that gives nothing back but may fail. It has
// no conversion to bool on purpose: ask ok(), then read error().
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(std::nullopt_t) {}  // success, as `return std::nullopt;` reads
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  // Only when !ok().
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  bool operator==(const Status&) const = default;

 private:
  std::optional<Error> error_;  // absent on success
};

// A value or the Error that kept it from being made; std::expected that may
// not be dropped.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;

  // A Result equals a plain value when it holds an equal one. Spelled out
  // because std::expected's own comparison, reached through the base class,
  // is ambiguous when the plain value is the left operand.
  template <class U>
    requires(!std::is_base_of_v<std::expected<T, Error>, U>) && requires(const T& held, const U& value) {
      { held == value } -> std::convertible_to<bool>;
    }
  friend constexpr bool operator==(const Result& result, const U& value) {
    return result.has_value() && *result == value;
  }
  // Two Results compare as the std::expected they are (values, or errors).
  friend constexpr bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
  }
};

[[nodiscard]] inline std::unexpected<Error> Fail(std::string text, ErrorCode code = ErrorCode::Internal) {
  return std::unexpected<Error>(Error(std::move(text), code));
}

}  // namespace azd
