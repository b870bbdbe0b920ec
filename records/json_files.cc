/*
 * Writes JSON documents and device records to files, loads records of text fields from JSON, and
 * reads the clock. Both writers marshal before they touch the directory, so a document that fails
 * to marshal leaves the old file alone. The loader runs a SAX parse into TextFieldCollector, which
 * gathers assignments during the parse and applies them in Finish.
 */
#include "records/json_files.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/json_parse.h"
#include "base/json_writer.h"
#include "os/os_services.h"

namespace azd {
namespace {

// Walks the document once, in document order, collecting the values of the
// members that name a field. Nothing is stored until the whole document has
// been found valid, so a syntax error leaves every field as it was.
class TextFieldCollector : public nlohmann::json_sax<nlohmann::json> {
 public:
  TextFieldCollector(std::span<const JSONTextField> fields, std::string_view input) : fields_(fields), input_(input) {}

  bool null() override { return Value(Kind::Null); }
  bool boolean(bool) override { return Value(Kind::Bool); }
  bool number_integer(number_integer_t) override { return Value(Kind::Number); }
  bool number_unsigned(number_unsigned_t) override { return Value(Kind::Number); }
  bool number_float(number_float_t, const string_t&) override { return Value(Kind::Number); }
  bool string(string_t& text) override { return Value(Kind::String, &text); }
  bool binary(binary_t&) override { return Value(Kind::Number); }  // never produced by the JSON reader
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    // Value must see the depth the object stands at, so depth_ rises afterwards. In
    // {"a":{"b":"x"}} the object is judged at depth 1 as the value of a, while b comes at depth 2
    // and is ignored.
    Value(Kind::Object);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Nested names overwrite key_ too, which does no harm: each member at depth 1 brings its own
    // name before its value.
    key_ = name;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    Value(Kind::Array);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // Returning false ends the parse; Finish then reports this error ahead of any type error.
    syntaxError_ = JSONParseErrorText(input_, position, ex);
    return false;
  }

  Status Finish() {
    if (syntaxError_) return Error(*syntaxError_, ErrorCode::Input);
    // A type error does not hold back the good members: with text fields a and b, {"a":"x","b":1}
    // sets a and returns the error for b.
    for (const auto& [target, value] : assignments_) *target = value;
    return typeError_;
  }

 private:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  static const char* KindName(Kind kind) {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Bool: return "bool";
      case Kind::Number: return "number";
      case Kind::String: return "string";
      case Kind::Array: return "array";
      case Kind::Object: return "object";
    }
    return "value";
  }

  // Exact names are tried over all fields first, so fields id and ID each get their own member; a
  // member Id goes to whichever is listed first. Null means no field matches.
  std::string* FieldFor(const std::string& name) const {
    for (const JSONTextField& field : fields_) {
      if (field.key == name) return field.target;
    }
    for (const JSONTextField& field : fields_) {
      if (EqualsIgnoreCase(field.key, name)) return field.target;
    }
    return nullptr;
  }

  void TypeError(std::string text) {
    if (typeError_.ok()) typeError_ = Error(std::move(text), ErrorCode::Input);
  }

  bool Value(Kind kind, const std::string* text = nullptr) {
    // A top-level null is accepted and changes nothing. Any other non-object is a type error, and
    // the elements of a top-level array are then skipped because topIsObject_ stays false.
    if (depth_ == 0) {
      if (kind != Kind::Object && kind != Kind::Null) {
        TypeError(std::string("json: cannot unmarshal ") + KindName(kind) + " into a record of text fields");
      }
      return true;
    }
    if (depth_ != 1 || !topIsObject_) return true;
    std::string* target = FieldFor(key_);
    if (target == nullptr || kind == Kind::Null) return true;  // unknown key; null leaves the field as it was
    if (kind == Kind::String) {
      assignments_.emplace_back(target, *text);
    } else {
      TypeError(std::string("json: cannot unmarshal ") + KindName(kind) + " into the text field " + key_);
    }
    return true;
  }

  std::span<const JSONTextField> fields_;
  std::string_view input_;  // the document, for the position of a syntax error
  int depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;  // the member name of the value that comes next, at depth 1
  std::vector<std::pair<std::string*, std::string>> assignments_;  // in document order: the last one wins
  std::optional<std::string> syntaxError_;
  Status typeError_;  // the first one; later members are still read
};

}  // namespace

Status JSONSerializeStructToFile(const nlohmann::ordered_json& doc, const std::string& path) {
  Result<std::string> bytes = MarshalDocument(doc);
  if (!bytes) return bytes.error();
  Result<Directory> dir = Directory::Open(DirName(path));
  if (!dir) return dir.error();
  return dir->ReplaceFile(BaseName(path), *bytes, kRecordFileMode);
}

Status JSONSerializeStructToFile(const Instance& record, const Directory& dir, std::string_view name) {
  Result<std::string> bytes = record.Document();
  if (!bytes) return bytes.error();
  return dir.ReplaceFile(name, *bytes, kRecordFileMode);
}

Status LoadStructFromJSONFile(std::span<const JSONTextField> fields, const std::string& path) {
  Result<std::string> content = ReadRegularFile(path, kMaxJSONRecordFileBytes);
  if (!content) return content.error();
  // The collector only views content and the caller's fields, so both must outlive Finish.
  TextFieldCollector collector(fields, *content);
  // The returned flag is not needed, since the collector holds the outcome. Strict mode makes
  // trailing text a syntax error, so {"a":"x"} y sets no field.
  nlohmann::json::sax_parse(*content, &collector, nlohmann::json::input_format_t::json, /*strict=*/true);
  return collector.Finish();
}

std::pair<uint64_t, std::string> GetNowAsUint64() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Checked before the cast, because a negative count would wrap: -1 would become 2^64 - 1.
  if (seconds < 0) return {0, ""};
  return {static_cast<uint64_t>(seconds), std::to_string(seconds)};
}

}  // namespace azd
