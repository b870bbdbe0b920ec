/*
 * Writes a document as indented text in one depth-first walk that appends to a single string.
 * Write picks the form by the value's type and recurses one level deeper for what a container
 * holds. Strings and member names go through AppendJSONString, which JSONTextSink calls too, so
 * both escape alike. MarshalDocument first walks the whole document for NaN and infinities, so a
 * refused document yields no text at all.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/json_bytes.h"
#include "base/utf8.h"

namespace azd {
namespace {

void AppendHex4(std::string& out, uint32_t v) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The shortest text that reads back as the same double: plain digits from
// 1e-6 up to 1e21, exponent form outside, with "e-07" shortened to "e-7".
// Callers rule out NaN and infinities first.
void AppendJSONFloat(std::string& out, double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, although it is below 1e-6, so that it is written as 0
  // and not 0e+00.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto result = std::to_chars(buf, buf + sizeof buf, value,
                                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(result.ptr - buf));
  const size_t n = text.size();
  // to_chars writes at least two exponent digits. For 1e-07, n is 5: "1e-" is copied, then the 7.
  // 1e-10 has no zero to drop, and positive exponents start at 21.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
    return;
  }
  out.append(text);
}

template <class Integer>
void AppendInteger(std::string& out, Integer value) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth), '\t');
}

void Write(std::string& out, const nlohmann::ordered_json& v, int depth) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::object: {
      // Returning early keeps the line break before the closing bracket out of an empty container.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        Newline(out, depth + 1);
        AppendJSONString(out, it.key());
        out += ": ";
        Write(out, it.value(), depth + 1);
      }
      // Back at the container's own depth, so the brace lines up with the line that opened it.
      Newline(out, depth);
      out += '}';
      return;
    }
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        Newline(out, depth + 1);
        Write(out, item, depth + 1);
      }
      Newline(out, depth);
      out += ']';
      return;
    }
    case value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case value_t::number_float:
      AppendJSONFloat(out, v.get<double>());
      return;
    case value_t::number_integer:
      AppendInteger(out, v.get<int64_t>());
      return;
    // Kept apart from the signed case: a value above 9223372036854775807 would come out negative
    // as int64_t.
    case value_t::number_unsigned:
      AppendInteger(out, v.get<uint64_t>());
      return;
    case value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    default:
      out += v.dump();  // null (and a discarded value, which no document holds)
      return;
  }
}

Status CheckFiniteNumbers(const nlohmann::ordered_json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isnan(number)) return Error("json: unsupported value: NaN");
    if (std::isinf(number)) return Error(number > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    return std::nullopt;
  }
  if (value.is_structured()) {
    // Stops at the first bad number in document order, at whatever depth it is. Iterating an
    // object gives its values.
    for (const auto& item : value) {
      if (Status error = CheckFiniteNumbers(item); !error.ok()) return error;
    }
  }
  return std::nullopt;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Most text needs no escape: copied a run at a time.
    const size_t run = i;
    i = static_cast<size_t>(SkipPlainJSONStringBytesOutsideMarkup(text.data() + i, text.data() + text.size()) -
                            text.data());
    out.append(text.substr(run, i - run));
    // The last run reached the end; there is no byte left to look at.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendHex4(out, c); break;
        default:
          if (c < 0x20) {
            AppendHex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(text.substr(i));
    // An invalid byte must not be copied, or the output would not be valid UTF-8.
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Both values fit the four digits AppendHex4 writes.
      AppendHex4(out, d.rune);
    } else {
      out.append(text.substr(i, static_cast<size_t>(d.width)));
    }
    // The width must be at least 1 for invalid input too, or the loop would not move on.
    i += static_cast<size_t>(d.width);
  }
  out += '"';
}

std::string MarshalIndent(const nlohmann::ordered_json& doc) {
  std::string out;
  Write(out, doc, 0);
  return out;
}

Result<std::string> MarshalDocument(const nlohmann::ordered_json& doc) {
  // Must come before writing: to_chars would spell such a number as nan or inf, which is not JSON.
  if (Status error = CheckFiniteNumbers(doc); !error.ok()) return std::unexpected(error.error());
  return MarshalIndent(doc);
}

}  // namespace azd
