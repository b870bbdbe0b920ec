// UTF-8 decoding with Go's rules (invalid sequences, overlong forms,
// surrogates and values above U+10FFFF decode as one invalid byte), the
// printability test of the log and %q quoting, and that quoting itself.
//
// Thread-safety: pure functions over immutable tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace azd {

struct DecodedRune {
  uint32_t rune;  // U+FFFD when !valid
  int width;      // bytes consumed, at least 1 for non-empty input
  bool valid;
};

DecodedRune DecodeRune(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank; every
// other code point (controls, separators, format characters, surrogates,
// private use, unassigned) is not printable.
bool IsPrintRune(uint32_t r);

// White space: \t \n \v \f \r, the blank, U+0085, U+00A0 and the other
// space separators, U+2028 and U+2029.
bool IsSpaceRune(uint32_t r);

// Go's strings.TrimSpace: the text without the white space (IsSpaceRune) at
// its start and end; invalid bytes are not white space.
std::string_view TrimSpace(std::string_view text);

// Go's strings.Fields: the pieces of the text between runs of white space.
std::vector<std::string> Fields(std::string_view text);

// The text in double quotes with Go's %q escapes: \" and \\, \a \b \f \n \r
// \t \v, \xNN for other control characters and for bytes that are not valid
// UTF-8, \uNNNN or \UNNNNNNNN for other non-printable characters; printable
// characters, ASCII or not, stay as they are.
std::string GoQuote(std::string_view text);

}  // namespace azd
