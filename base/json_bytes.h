// Finding, in the text of a JSON string, the next byte that a reader must
// look at: a quote, a backslash, a control character or a byte of a
// multibyte sequence. Every answer passes over whole strings byte by byte
// (the repair pass, the page splitter and the parser), and almost all of
// their bytes are plain ASCII: eight of them are tested at once.
//
// Thread-safety: pure functions.
#pragma once

#include <bit>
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

// The high bit of exactly each byte of word that is 0: no carry crosses a
// byte, so no byte is marked for a neighbour's sake.
constexpr uint64_t ZeroBytes(uint64_t word) {
  const uint64_t low7 = ~kHighs;
  return ~(((word & low7) + low7) | word | low7);
}

// Nonzero exactly when some byte is not plain or is one of < > &.
constexpr uint64_t AnyNotPlainOrMarkup(uint64_t word) {
  return AnyNotPlain(word) | AnyBelow(word ^ (kOnes * '<'), 1) | AnyBelow(word ^ (kOnes * '>'), 1) |
         AnyBelow(word ^ (kOnes * '&'), 1);
}

}  // namespace json_bytes_detail

// Plain, and none of the characters that the records' writer escapes so that
// a record can be embedded in HTML.
constexpr bool IsPlainJSONStringByteOutsideMarkup(char c) {
  return IsPlainJSONStringByte(c) && c != '<' && c != '>' && c != '&';
}

namespace json_bytes_detail {

// The first byte in [p, end) for which plain(byte) is false: words for which
// anyStop(word) is 0 hold none and are passed whole.
template <uint64_t (*anyStop)(uint64_t), bool (*plain)(char)>
const char* SkipWhile(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (anyStop(word) != 0) break;
    p += 8;
  }
  while (p < end && plain(*p)) ++p;
  return p;
}

}  // namespace json_bytes_detail

// The first byte in [p, end) that is not plain, or end.
inline const char* SkipPlainJSONStringBytes(const char* p, const char* end) {
  return json_bytes_detail::SkipWhile<json_bytes_detail::AnyNotPlain, IsPlainJSONStringByte>(p, end);
}

// The first byte in [p, end) that is not plain or is one of < > &, or end.
inline const char* SkipPlainJSONStringBytesOutsideMarkup(const char* p, const char* end) {
  return json_bytes_detail::SkipWhile<json_bytes_detail::AnyNotPlainOrMarkup, IsPlainJSONStringByteOutsideMarkup>(
      p, end);
}

// The first backslash or byte of a multibyte sequence in [p, end), or end,
// with inString flipped once for each quote passed over: how a pass that
// only repairs escapes and UTF-8 crosses a whole text, quotes and all.
inline const char* SkipToBackslashOrMultibyte(const char* p, const char* end, bool& inString) {
  using namespace json_bytes_detail;
  while (end - p >= 8) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (((word & kHighs) | ZeroBytes(word ^ (kOnes * '\\'))) != 0) break;
    if (std::popcount(ZeroBytes(word ^ (kOnes * '"'))) % 2 != 0) inString = !inString;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\' || c >= 0x80) break;
    if (c == '"') inString = !inString;
  }
  return p;
}

}  // namespace azd
