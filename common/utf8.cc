/*
 * Decodes the code point at the front of a byte string and sorts code points into printable or not
 * by a range table. Neither function keeps state: a caller walks a text by advancing by the
 * returned width, which is 0 only for empty input.
 */
#include "common/utf8.h"

namespace azd {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // Tests the bound before reading, so a truncated sequence fails here; byte has no such test and
  // may be used only for an index that cont has accepted.
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1Fu) << 6) | byte(1), 2, true};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const uint32_t r = ((b0 & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
    // Refuses overlong forms (E0 80 80 assembles to 0) and surrogates (ED A0 80 assembles to
    // 0xD800).
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const uint32_t r = ((b0 & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  // One byte is consumed whatever failed, so a truncated E2 82 yields two invalid runes.
  return {0xFFFD, 1, false};
}

bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  struct Range {
    uint32_t lo, hi;
  };
  // Non-printable ranges outside the control blocks: separators (Zs, Zl, Zp),
  // format characters (Cf), surrogates (Cs) and private use (Co).
  static constexpr Range kNotPrint[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

}  // namespace azd
