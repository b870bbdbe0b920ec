/*
 * Two receivers of the same calls: one hangs values into a tree, the other appends text. Both keep
 * a stack of the open containers, pushed by Begin and popped by End, which tells where the next
 * value belongs. The stack is popped unchecked, so each End must match an earlier Begin.
 */
#include "base/json_sink.h"

#include "base/json_writer.h"

namespace azd {

using ojson = nlohmann::ordered_json;

// The result refers to the stored value, not the argument, because the Begin methods keep its
// address in open_. With nothing open, the value becomes the root.
ojson& JSONDocumentSink::Put(ojson value) {
  if (open_.empty()) return root_ = std::move(value);
  ojson& container = *open_.back();
  if (container.is_object()) return container[key_] = std::move(value);
  container.push_back(std::move(value));
  return container.back();
}

// Only the innermost open container grows, so the pointers to the outer ones
// stay valid.
void JSONDocumentSink::BeginObject() { open_.push_back(&Put(ojson::object())); }
void JSONDocumentSink::EndObject() { open_.pop_back(); }
void JSONDocumentSink::BeginArray() { open_.push_back(&Put(ojson::array())); }
void JSONDocumentSink::EndArray() { open_.pop_back(); }
void JSONDocumentSink::Key(std::string_view name) { key_.assign(name); }
void JSONDocumentSink::String(std::string_view text) { Put(std::string(text)); }
void JSONDocumentSink::Bool(bool value) { Put(value); }
void JSONDocumentSink::Null() { Put(nullptr); }

JSONTextSink::JSONTextSink() { out_.reserve(4096); }  // a device record's document is about 2 KB

void JSONTextSink::Element() {
  // A value stays on the line of its name; clearing the flag lets the next name start a new line.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_ += ',';
  hasItems_.back() = true;
  out_ += '\n';
  out_.append(hasItems_.size(), '\t');
}

void JSONTextSink::Close(char bracket) {
  const bool hadItems = hasItems_.back();
  // Popped before indenting, so the bracket stands one tab left of the items. Without items it
  // follows directly, giving {} or [].
  hasItems_.pop_back();
  if (hadItems) {
    out_ += '\n';
    out_.append(hasItems_.size(), '\t');
  }
  out_ += bracket;
}

void JSONTextSink::BeginObject() {
  Element();
  out_ += '{';
  hasItems_.push_back(false);
}

void JSONTextSink::EndObject() { Close('}'); }

void JSONTextSink::BeginArray() {
  Element();
  out_ += '[';
  hasItems_.push_back(false);
}

void JSONTextSink::EndArray() { Close(']'); }

void JSONTextSink::Key(std::string_view name) {
  Element();
  AppendJSONString(out_, name);
  out_ += ": ";
  afterKey_ = true;
}

void JSONTextSink::String(std::string_view text) {
  Element();
  AppendJSONString(out_, text);
}

void JSONTextSink::Bool(bool value) {
  Element();
  out_ += value ? "true" : "false";
}

void JSONTextSink::Null() {
  Element();
  out_ += "null";
}

}  // namespace azd
