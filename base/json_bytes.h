// Finding, in the text of a JSON string, the next byte that a reader must
// look at: a quote, a backslash, a control character or a byte of a
// multibyte sequence. Every answer passes over whole strings byte by byte
// (the repair pass, the page splitter and the parser), and almost all of
// their bytes are plain ASCII: eight of them are tested at once.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <cstring>

namespace azd {

constexpr bool IsPlainJSONStringByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
}

namespace json_bytes_detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// A high bit set where some byte of word is below n (n <= 0x80). A borrow
// only ever starts at such a byte, so a word of bytes all >= n gives 0.
constexpr uint64_t AnyBelow(uint64_t word, uint64_t n) { return (word - kOnes * n) & ~word & kHighs; }

// Nonzero exactly when some byte of the eight is not plain.
constexpr uint64_t AnyNotPlain(uint64_t word) {
  return (word & kHighs) | AnyBelow(word, 0x20) | AnyBelow(word ^ (kOnes * '"'), 1) |
         AnyBelow(word ^ (kOnes * '\\'), 1);
}

}  // namespace json_bytes_detail

// The first byte in [p, end) that is not plain, or end.
inline const char* SkipPlainJSONStringBytes(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (json_bytes_detail::AnyNotPlain(word) != 0) break;
    p += 8;
  }
  while (p < end && IsPlainJSONStringByte(*p)) ++p;
  return p;
}

}  // namespace azd
