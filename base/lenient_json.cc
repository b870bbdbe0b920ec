#include "base/lenient_json.h"

#include <optional>

#include "base/json_bytes.h"
#include "base/json_parse.h"
#include "base/utf8.h"

namespace azd {
namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at `at` (the backslash).
std::optional<unsigned> EscapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(d);
  }
  return unit;
}

bool IsHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool RepairJSONText(std::string& text) {
  const std::string_view in(text);
  std::string out;  // filled only from the first repair on
  bool repaired = false;
  size_t copied = 0;  // bytes of `in` before this index are already in out
  auto replace = [&](size_t at, size_t width, std::string_view with) {
    if (!repaired) out.reserve(in.size() + 16);
    repaired = true;
    out.append(in.substr(copied, at - copied));
    out.append(with);
    copied = at + width;
  };

  bool inString = false;
  size_t i = 0;
  while (true) {
    i = static_cast<size_t>(SkipToBackslashOrMultibyte(in.data() + i, in.data() + in.size(), inString) - in.data());
    if (i == in.size()) break;
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      const DecodedRune rune = DecodeRune(in.substr(i, 4));
      if (!rune.valid) replace(i, 1, kReplacementBytes);
      i += static_cast<size_t>(rune.width);
      continue;
    }
    // A backslash.
    if (!inString) {
      ++i;
      continue;
    }
    if (auto unit = EscapedUnit(in, i)) {
      if (IsHigh(*unit)) {
        if (auto next = EscapedUnit(in, i + 6); next && IsLow(*next)) {
          i += 12;
          continue;
        }
        replace(i, 6, kReplacementEscape);
        i += 6;
        continue;
      }
      if (IsLow(*unit)) {
        replace(i, 6, kReplacementEscape);
        i += 6;
        continue;
      }
    }
    // The escaped character cannot end the string; a non-ASCII one is
    // left to the check above (the text is not JSON anyway).
    i += i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0x80 ? 2 : 1;
  }
  if (!repaired) return false;
  out.append(in.substr(copied));
  text = std::move(out);
  return true;
}

nlohmann::json ParseLenientJSON(std::string text) {
  RepairJSONText(text);
  auto document = ParseJSON(text);
  if (!document) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*document);
}

}  // namespace azd
