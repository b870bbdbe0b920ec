// Deflater and Inflate: raw deflate (RFC 1951, through zlib) of short texts
// against a preset dictionary. A text of a few kilobytes packed alone keeps
// about half its size; packed against a text of the same shape (another
// record of the same program) it keeps a sixth or less, since most of it is
// then a copy of the dictionary.
//
// Thread-safety: a Deflater is used by one thread at a time; Inflate may be
// called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace azd {

class Deflater {
 public:
  // Fails only when zlib cannot allocate its state.
  static Result<Deflater> Make();

  Deflater(Deflater&&) noexcept;
  Deflater& operator=(Deflater&&) noexcept;
  ~Deflater();

  // text packed against dictionary (which may be empty).
  Result<std::string> Pack(std::string_view text, std::string_view dictionary);

 private:
  struct Stream;
  explicit Deflater(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;  // never null but after a move
};

// What Pack made, given the same dictionary and the text's size.
Result<std::string> Inflate(std::string_view packed, std::string_view dictionary, size_t size);

}  // namespace azd
