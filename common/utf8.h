// UTF-8 decoding with Go's rules (invalid sequences, overlong forms,
// surrogates and values above U+10FFFF decode as one invalid byte), and a
// printability test for the log and JSON escapes.
#pragma once

#include <cstdint>
#include <string_view>

namespace azd {

struct DecodedRune {
  uint32_t rune;  // U+FFFD when !valid
  int width;      // bytes consumed, at least 1 for non-empty input
  bool valid;
};

DecodedRune DecodeRune(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank. Control,
// format, separator (other than U+0020), surrogate and private-use code
// points are not printable. Unassigned code points are treated as printable.
bool IsPrintRune(uint32_t r);

}  // namespace azd
