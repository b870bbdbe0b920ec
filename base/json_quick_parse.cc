#include "base/json_quick_parse.h"

#include <charconv>
#include <cstdint>
#include <string>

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
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && IsContinuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !IsContinuation(at(2))) return 0;
    const unsigned char second = at(1);
    if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF ? 3 : 0;
    if (lead == 0xED) return second >= 0x80 && second <= 0x9F ? 3 : 0;
    return IsContinuation(second) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !IsContinuation(at(2)) || !IsContinuation(at(3))) return 0;
    const unsigned char second = at(1);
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

class QuickParser {
 public:
  QuickParser(std::string_view text, size_t maxDepth)
      : p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

  bool Document(json& out) {
    SkipSpace();
    if (!Value(out, 0)) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Value(json& out, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string text;
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return Literal("true", out, json(true));
      case 'f':
        return Literal("false", out, json(false));
      case 'n':
        return Literal("null", out, json(nullptr));
      default:
        return Number(out);
    }
  }

  bool Literal(std::string_view word, json& out, json value) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  bool Object(json& out, size_t depth) {
    if (depth >= maxDepth_) return false;
    ++p_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      // A name given twice keeps its last value, as nlohmann's parser does.
      json& value = members.try_emplace(std::move(key)).first->second;
      if (!Value(value, depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool Array(json& out, size_t depth) {
    if (depth >= maxDepth_) return false;
    ++p_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (!Value(items.emplace_back(), depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool String(std::string& out) {
    ++p_;  // the opening quote
    // Copied a run at a time: a plain string is one run, one allocation.
    while (true) {
      const char* run = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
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
        out.append(p_, length);
        p_ += length;
        continue;
      }
      if (!Escape(out)) return false;
    }
  }

  bool Escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char kind = p_[1];
    p_ += 2;
    switch (kind) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        if (end_ - p_ < 4) return false;
        uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
          const int digit = HexValue(p_[i]);
          if (digit < 0) return false;
          code = code << 4 | static_cast<uint32_t>(digit);
        }
        // Surrogates, paired or not, are left to nlohmann's parser.
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        p_ += 4;
        AppendUTF8(out, code);
        return true;
      }
      default:
        return false;
    }
  }

  // Whole numbers only: a fraction or an exponent is left to nlohmann's
  // parser, and so is a whole number too large for 64 bits (a float there).
  bool Number(json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    if (negative) {
      int64_t value = 0;
      if (std::from_chars(start, p_, value).ec != std::errc()) return false;
      out = value;
    } else {
      uint64_t value = 0;
      if (std::from_chars(start, p_, value).ec != std::errc()) return false;
      out = value;
    }
    return true;
  }

  const char* p_;
  const char* const end_;
  const size_t maxDepth_;
};

}  // namespace

std::optional<json> QuickParseJSON(std::string_view text, std::size_t maxDepth) {
  json document;
  if (!QuickParser(text, maxDepth).Document(document)) return std::nullopt;
  return document;
}

}  // namespace azd
