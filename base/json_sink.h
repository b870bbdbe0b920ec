// One description of a document for the two forms it is needed in: the
// document itself (nlohmann::ordered_json) and its bytes as MarshalIndent
// writes them. A record describes itself once, to a JSONSink; JSONDocumentSink
// builds the document, JSONTextSink writes the bytes straight away, without
// the few hundred allocations of a document in between.
//
// The calls must nest as the JSON does: in an object, Key before each value.
// Thread-safety: a sink belongs to one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace azd {

class JSONSink {
 public:
  virtual ~JSONSink() = default;

  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // The name of the next member of the object being described.
  virtual void Key(std::string_view name) = 0;
  virtual void String(std::string_view text) = 0;
  virtual void Bool(bool value) = 0;
  virtual void Null() = 0;

  // Members of the object being described; an absent value as null.
  void Text(std::string_view name, std::string_view text) {
    Key(name);
    String(text);
  }
  void Flag(std::string_view name, bool value) {
    Key(name);
    Bool(value);
  }
  void NullableText(std::string_view name, const std::optional<std::string>& text) {
    Key(name);
    text ? String(*text) : Null();
  }
  void NullableFlag(std::string_view name, const std::optional<bool>& value) {
    Key(name);
    value ? Bool(*value) : Null();
  }
};

// Builds the document.
class JSONDocumentSink final : public JSONSink {
 public:
  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void Key(std::string_view name) override;
  void String(std::string_view text) override;
  void Bool(bool value) override;
  void Null() override;

  nlohmann::ordered_json Take() { return std::move(root_); }

 private:
  nlohmann::ordered_json& Put(nlohmann::ordered_json value);

  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> open_;  // the containers begun and not ended, outermost first
  std::string key_;
};

// Writes the bytes MarshalIndent writes for the same document.
class JSONTextSink final : public JSONSink {
 public:
  JSONTextSink();

  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void Key(std::string_view name) override;
  void String(std::string_view text) override;
  void Bool(bool value) override;
  void Null() override;

  std::string Take() { return std::move(out_); }

 private:
  // Before a value: its line in an array; nothing after a member's name.
  void Element();
  void Close(char bracket);

  std::string out_;
  std::vector<bool> hasItems_;  // per container begun and not ended
  bool afterKey_ = false;
};

}  // namespace azd
