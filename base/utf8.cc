/*
 * Decodes UTF-8 one character at a time and builds trimming, splitting and quoting on that.
 * Forward scans advance by the width that DecodeRune reports, so a broken byte costs one step and
 * the scan resumes at the next. Trimming the end first has to step back to where the last
 * character starts.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

namespace azd {
namespace {

struct Range {
  uint32_t lo, hi;
};

// Must be in ascending order without overlaps, or the binary search in IsPrintRune goes wrong.
constexpr Range kPrintable[] = {
#include "base/unicode_print_ranges.inc"
};

// Writes exactly the given number of digits, zero-padded: 0x7 with two digits gives 07.
void AppendHex(std::string& out, uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1Fu) << 6) | byte(1), 2, true};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    // For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    const uint32_t r = ((b0 & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const uint32_t r = ((b0 & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  // A width of one lets the caller try again at the next byte, which may start a valid character.
  return {0xFFFD, 1, false};
}

bool IsPrintRune(uint32_t r) {
  if (r < 0xA0) return r >= 0x20 && r < 0x7F;
  // The first range whose upper end is not below r is the only candidate.
  const Range* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                     [](const Range& range, uint32_t value) { return range.hi < value; });
  // r may lie in the gap before the candidate, so the lower end is checked too.
  return it != std::end(kPrintable) && it->lo <= r;
}

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Bytes of the white-space character that the text starts with, 0 for none.
size_t LeadingSpaceWidth(std::string_view text) {
  if (text.empty()) return 0;
  const DecodedRune d = DecodeRune(text);
  return d.valid && IsSpaceRune(d.rune) ? static_cast<size_t>(d.width) : 0;
}

// Bytes of the white-space character that the text ends with, 0 for none:
// the last character starts at one of the last four bytes that is not a
// continuation byte.
size_t TrailingSpaceWidth(std::string_view text) {
  for (size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[text.size() - n]);
    if ((c & 0xC0) == 0x80) continue;
    // The widths must agree: for a blank followed by a stray 0x80, n is 2 but the blank is one
    // byte wide, so nothing is trimmed.
    return LeadingSpaceWidth(text.substr(text.size() - n)) == n ? n : 0;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes and is valid only as long as they are.
std::string_view TrimSpace(std::string_view text) {
  while (const size_t n = LeadingSpaceWidth(text)) text.remove_prefix(n);
  while (const size_t n = TrailingSpaceWidth(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (const size_t n = LeadingSpaceWidth(text.substr(i))) {
      // At the second of two blanks in a row, i still equals start, so no empty piece is added.
      if (i > start) fields.emplace_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      i += static_cast<size_t>(DecodeRune(text.substr(i)).width);
    }
  }
  if (i > start) fields.emplace_back(text.substr(start, i - start));
  return fields;
}

std::string GoQuote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune d = DecodeRune(text.substr(i));
    const uint32_t r = d.rune;
    if (!d.valid) {
      out += "\\x";
      // Writes the byte itself, not the U+FFFD that DecodeRune returned for it.
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(text.substr(i, static_cast<size_t>(d.width)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += static_cast<size_t>(d.width);
  }
  out += '"';
  return out;
}

}  // namespace azd
