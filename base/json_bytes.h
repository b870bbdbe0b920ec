// Finding the next byte of a JSON text that its reader must look at. The
// repair pass, the page splitter, the parser and the records' writer each
// cross every string byte by byte, and almost all of those bytes are plain
// ASCII: eight of them are tested at once, with tests exact for each byte
// (no carry from one byte reaches the next).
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

// Plain, and none of the characters that the records' writer escapes so that
// a record can be embedded in HTML.
constexpr bool IsPlainJSONStringByteOutsideMarkup(char c) {
  return IsPlainJSONStringByte(c) && c != '<' && c != '>' && c != '&';
}

namespace json_bytes_detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of exactly each byte of word that is c.
constexpr uint64_t BytesEqual(uint64_t word, char c) {
  const uint64_t low7 = ~kHighs;
  const uint64_t zeroed = word ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((zeroed & low7) + low7) | zeroed | low7);
}

// The high bit of exactly each byte of word below 0x20.
constexpr uint64_t ControlBytes(uint64_t word) {
  const uint64_t low7 = ~kHighs;
  return ~(((word & low7) + (kOnes * 0x60)) | word | low7);
}

// Nonzero exactly when some byte of the eight is not plain.
constexpr uint64_t AnyNotPlain(uint64_t word) {
  return (word & kHighs) | ControlBytes(word) | BytesEqual(word, '"') | BytesEqual(word, '\\');
}

// Nonzero exactly when some byte is not plain or is one of < > &.
constexpr uint64_t AnyNotPlainOrMarkup(uint64_t word) {
  return AnyNotPlain(word) | BytesEqual(word, '<') | BytesEqual(word, '>') | BytesEqual(word, '&');
}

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
    if (((word & kHighs) | BytesEqual(word, '\\')) != 0) break;
    if (std::popcount(BytesEqual(word, '"')) % 2 != 0) inString = !inString;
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
