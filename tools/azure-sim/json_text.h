// JsonText: a JSON value written straight as compact text, built with the
// same brace syntax as nlohmann::json ({{"key", value}, ...} is an object,
// any other braced list an array). The generator makes millions of values;
// as text they cost a fraction of what trees of nlohmann::json cost to build
// and then serialise. Members keep the order they are written in.
//
// Thread-safety: a plain value; distinct values may be used from any threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace azd::sim {

class JsonText {
 public:
  JsonText(const char* text) : JsonText(std::string_view(text)) {}
  JsonText(const std::string& text) : JsonText(std::string_view(text)) {}
  JsonText(std::string_view text) : text_(Quote(text)), isString_(true) {}
  JsonText(bool value) : text_(value ? "true" : "false") {}
  JsonText(int value) : text_(std::to_string(value)) {}
  JsonText(int64_t value) : text_(std::to_string(value)) {}

  // An object when every item is a two-item list that starts with a text
  // (a key and its value), otherwise an array. Such a two-item list keeps
  // its parts apart until it is known which of the two it is.
  JsonText(std::initializer_list<JsonText> items) {
    if (items.size() == 2 && items.begin()->isString_) {
      isPair_ = true;
      items.begin()->AppendTo(text_);
      (items.begin() + 1)->AppendTo(pairValue_);
      return;
    }
    bool object = items.size() > 0;
    for (const JsonText& item : items) object = object && item.isPair_;
    text_ = object ? "{" : "[";
    for (const JsonText& item : items) {
      if (text_.size() > 1) text_ += ',';
      if (object) {
        text_ += item.text_;
        text_ += ':';
        text_ += item.pairValue_;
      } else {
        item.AppendTo(text_);
      }
    }
    text_ += object ? '}' : ']';
  }

  static JsonText Array() { return Raw("[]"); }
  static JsonText Object() { return Raw("{}"); }

  // Adds a member to an object.
  void Set(std::string_view key, const JsonText& value) { Append(Quote(key) + ':' + value.Text()); }
  // Adds an item to an array.
  void PushBack(const JsonText& value) { Append(value.Text()); }

  std::string Text() const {
    std::string out;
    AppendTo(out);
    return out;
  }
  std::string TakeText() { return isPair_ ? Text() : std::move(text_); }

 private:
  void AppendTo(std::string& out) const {
    if (!isPair_) {
      out += text_;
      return;
    }
    out += '[';
    out += text_;
    out += ',';
    out += pairValue_;
    out += ']';
  }

  static JsonText Raw(std::string text) {
    JsonText value(false);
    value.text_ = std::move(text);
    return value;
  }

  // Before the closing bracket of an object or array.
  void Append(const std::string& member) {
    const char close = text_.back();
    text_.pop_back();
    if (text_.size() > 1) text_ += ',';
    text_ += member;
    text_ += close;
  }

  static std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[(c >> 4) & 0xf];
        out += kHex[c & 0xf];
      } else {
        out += c;
      }
    }
    return out + '"';
  }

  std::string text_;       // the value; for a pair, its first item
  bool isString_ = false;
  bool isPair_ = false;
  std::string pairValue_;  // a pair's second item
};

}  // namespace azd::sim
