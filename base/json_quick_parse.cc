/*
 * Reads JSON text by recursive descent over one cursor that only moves forward, and stops at the
 * first thing it doesn't handle. Value looks at one character and hands over to the reader of that
 * kind; Object and Array call back into Value for what they hold. A reader expects the cursor on
 * the first character of its value and, on success, leaves it just past the last one. After a
 * false the cursor and the half-built document mean nothing, so QuickParseJSON drops both and
 * gives nullopt.
 */
#include "base/json_quick_parse.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "base/json_bytes.h"

namespace azd {
namespace {

using nlohmann::json;

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the well-formed UTF-8 sequence at p (RFC 3629, as nlohmann's
// lexer checks it), or 0.
size_t SequenceLength(const char* p, const char* end) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char lead = at(0);
  // The bytes left are counted before a later byte is read, so a sequence cut off by the end gives
  // 0. Leads 0xC0 and 0xC1 match no branch: they could only spell ASCII in two bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && IsContinuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !IsContinuation(at(2))) return 0;
    const unsigned char second = at(1);
    // A second byte below 0xA0 would be an overlong form: E0 80 80 would spell U+0000.
    if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF ? 3 : 0;
    // A second byte above 0x9F would spell a surrogate: ED A0 80 would be U+D800.
    if (lead == 0xED) return second >= 0x80 && second <= 0x9F ? 3 : 0;
    return IsContinuation(second) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !IsContinuation(at(2)) || !IsContinuation(at(3))) return 0;
    const unsigned char second = at(1);
    // Below 0x90 the form is overlong; for lead 0xF4, above 0x8F, it passes U+10FFFF.
    if (lead == 0xF0) return second >= 0x90 && second <= 0xBF ? 4 : 0;
    if (lead == 0xF4) return second >= 0x80 && second <= 0x8F ? 4 : 0;
    return IsContinuation(second) ? 4 : 0;
  }
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough because code comes from four hex digits, at most 0xFFFF, and Escape has
// refused surrogates. Example: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUTF8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Builds the document into a json, or, given none, only checks the text as
// strictly as it would have built it: a value the shape leaves out is
// skipped that way, so leaving it out never changes which texts are taken.
class QuickParser {
 public:
  QuickParser(std::string_view text, size_t maxDepth)
      : p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

  bool Document(json& out, const JSONShape* shape) {
    SkipSpace();
    if (!Value(&out, 0, shape)) return false;
    SkipSpace();
    // Anything but white space after the value, as in "{} x", refuses the whole text.
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // out null: the value is checked, not built.
  bool Value(json* out, size_t depth, const JSONShape* shape) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out, depth + 1, shape);
      case '[':
        return Array(out, depth + 1, shape);
      case '"': {
        if (out == nullptr) return String(nullptr);
        std::string text;
        if (!String(&text)) return false;
        *out = std::move(text);
        return true;
      }
      case 't':
        return Literal("true", out, true);
      case 'f':
        return Literal("false", out, false);
      case 'n':
        return Literal("null", out, nullptr);
      default:
        return Number(out);
    }
  }

  template <class T>
  bool Literal(std::string_view word, json* out, T value) {
    // Comparing lengths first keeps the view inside the text. "truex" passes here; the caller then
    // refuses it on finding x where a comma, a bracket or the end must be.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    if (out != nullptr) *out = value;
    return true;
  }

  bool Object(json* out, size_t depth, const JSONShape* shape) {
    // depth counts this container too. With maxDepth_ 3, "[[1]]" reaches depth 2 and is taken,
    // while the third bracket of "[[[1]]]" is refused. The bound also limits the recursion of this
    // parser.
    if (depth >= maxDepth_) return false;
    ++p_;
    json::object_t* members = nullptr;
    if (out != nullptr) {
      *out = json::object();
      members = &out->get_ref<json::object_t&>();
    }
    SkipSpace();
    // Only here may the closing brace follow directly. After a comma the loop demands a quote, so
    // {"a":1,} is refused.
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      // String appends, so the old name must go: try_emplace moves it out when it inserts, but
      // leaves it untouched when the name was already there.
      key.clear();
      if (!String(members != nullptr ? &key : nullptr)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      json* value = nullptr;
      const JSONShape* inner = nullptr;
      if (members != nullptr) {
        const JSONShape::Member* member = shape != nullptr ? shape->Find(key) : nullptr;
        // For a member the shape leaves out, value stays null and everything below it is only
        // checked. For a kept member without a shape of its own, inner stays null and everything
        // below it is built.
        if (shape == nullptr || member != nullptr) {
          // A name given twice keeps its last value, as nlohmann's parser does.
          value = &members->try_emplace(std::move(key)).first->second;
          inner = member != nullptr ? member->shape : nullptr;
        }
      }
      if (!Value(value, depth, inner)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool Array(json* out, size_t depth, const JSONShape* shape) {
    if (depth >= maxDepth_) return false;
    ++p_;
    json::array_t* items = nullptr;
    if (out != nullptr) {
      *out = json::array();
      items = &out->get_ref<json::array_t&>();
    }
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      SkipSpace();
      // The new element's address stays good while Value fills it, because this array grows again
      // only after Value returns. In "[1,]" the bracket after the comma goes to Number, which
      // refuses it.
      if (!Value(items != nullptr ? &items->emplace_back() : nullptr, depth, shape)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // out null: checked only.
  bool String(std::string* out) {
    ++p_;  // the opening quote
    // Copied a run at a time: a plain string is one run, one allocation.
    while (true) {
      const char* run = p_;
      p_ = SkipPlainJSONStringBytes(p_, end_);
      if (out != nullptr) out->append(run, p_);
      // The text ended before a closing quote.
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t length = SequenceLength(p_, end_);
        if (length == 0) return false;
        if (out != nullptr) out->append(p_, length);
        p_ += length;
        continue;
      }
      // Escape takes the byte under the cursor for a backslash without looking, so the skip above
      // must stop at no other byte than those handled here.
      if (!Escape(out)) return false;
    }
  }

  bool Escape(std::string* out) {
    if (end_ - p_ < 2) return false;
    const char kind = p_[1];
    p_ += 2;
    char plain = 0;
    switch (kind) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        if (end_ - p_ < 4) return false;
        uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = HexValue(p_[i]);
          if (digit < 0) return false;
          // Example: the digits 00e9 make 0, 0, 0xE and then 0xE9.
          code = code << 4 | static_cast<uint32_t>(digit);
        }
        // Surrogates, paired or not, are left to nlohmann's parser.
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        p_ += 4;
        if (out != nullptr) AppendUTF8(*out, code);
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) *out += plain;
    return true;
  }

  // Whole numbers only: a fraction or an exponent is left to nlohmann's
  // parser, and so is a whole number too large for 64 bits (a float there).
  bool Number(json* out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    // Refuses a lone minus, and also any character that starts no JSON value, since Value sends
    // those here.
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // A digit can only be left over after a leading zero, so this is what refuses "01".
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    // The sign chooses the stored type, as in nlohmann's parser: 5 becomes unsigned, -5 signed.
    // from_chars reports overflow, so 18446744073709551615 is taken and 18446744073709551616 is
    // refused.
    if (negative) {
      int64_t value = 0;
      if (std::from_chars(start, p_, value).ec != std::errc()) return false;
      if (out != nullptr) *out = value;
    } else {
      uint64_t value = 0;
      if (std::from_chars(start, p_, value).ec != std::errc()) return false;
      if (out != nullptr) *out = value;
    }
    return true;
  }

  const char* p_;
  const char* const end_;
  const size_t maxDepth_;
};

}  // namespace

std::optional<json> QuickParseJSON(std::string_view text, std::size_t maxDepth, const JSONShape* shape) {
  json document;
  if (!QuickParser(text, maxDepth).Document(document, shape)) return std::nullopt;
  return document;
}

}  // namespace azd
