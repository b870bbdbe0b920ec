/*
 * Turns failed exchanges into one-line error texts and an error code. DescribeFailure takes either
 * an answer, whose body goes through DescribeFailedStatus to ParseServiceError, or a transport
 * error, whose message is used directly. Parsing tries the known JSON forms first and falls back
 * to quoting the body. The functions share no state.
 */
#include "azure-plugin/arm/service_error.h"

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/http.h"
#include "azure-plugin/arm/url.h"
#include "base/json_parse.h"
#include "base/lenient_json.h"
#include "base/text_format.h"

namespace azd::arm {

namespace {

// A raw body is quoted at most this long in an error text.
constexpr size_t kMaxQuotedBody = 300;

// Blanks are remembered and written only before the next visible character, so leading and
// trailing ones vanish: " a\r\n\tb " becomes "a b". The unsigned type keeps UTF-8 bytes of 0x80
// and above from comparing as less than 0x20.
std::string Fold(std::string_view text) {
  std::string out;
  bool blank = false;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c < 0x20) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  return out;
}

// Ignoring case lets "Code" and "code" both match; the first match in iteration order wins. The
// pointer refers into the object and is valid only while that lives.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// A value that is not a string is written as compact JSON, so a numeric code 404 gives "404". The
// replace handler matters because dump would otherwise throw on invalid UTF-8.
std::string Text(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return Fold(value->get_ref<const std::string&>());
  return Fold(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

ServiceError ParseServiceError(std::string_view body) {
  ServiceError result;
  std::string text(body);
  RepairJSONText(text);
  // Parsing bounds the depth, so writing a code or message that is not a
  // text (Text) cannot recurse without end.
  auto parsed = ParseJSON(text);
  if (!parsed && IsTooDeep(parsed.error())) {
    result.message = "the answer is " + parsed.error().message;
    return result;
  }
  // A failed parse becomes a discarded value, which is not an object, and so goes on to the
  // quoting below.
  const nlohmann::json document = parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (document.is_object()) {
    if (const auto* error = Member(document, "error"); error != nullptr && error->is_object()) {
      result.code = Text(Member(*error, "code"));
      result.message = Text(Member(*error, "message"));
    } else if (error != nullptr && error->is_string()) {
      result.code = Text(error);
      result.message = Text(Member(document, "error_description"));
    } else {
      result.code = Text(Member(document, "code"));
      result.message = Text(Member(document, "message"));
    }
    // An object with members but neither code nor message is quoted instead, so its content is not
    // lost. An empty object has nothing to quote and leaves both fields empty.
    if (!result.code.empty() || !result.message.empty() || document.empty()) return result;
  }
  std::string folded = Fold(body);
  if (folded.size() > kMaxQuotedBody) folded = folded.substr(0, kMaxQuotedBody) + "...";
  result.message = std::move(folded);
  return result;
}

std::string DescribeFailedStatus(long status, std::string_view body) {
  const ServiceError error = ParseServiceError(body);
  // Empty parts are left out with their punctuation, so an empty body with status 502 gives just
  // "status 502".
  std::string text = Sprintf("status %v", status);
  if (!error.code.empty()) text += Sprintf(" (%v)", error.code);
  if (!error.message.empty()) text += Sprintf(": %v", error.message);
  return text;
}

}  // namespace azd::arm

namespace azd::arm {

std::string DescribeFailure(const std::string& operation, const TransportResult& result) {
  std::string text = operation + ": ";
  std::string note;
  if (result) {
    text += DescribeFailedStatus(result->status, result->body);
    note = result->retryNote;
  } else {
    text += result.error().message;
    note = result.error().retryNote;
  }
  if (!note.empty()) text += " (" + note + ")";
  return text;
}

ErrorCode FailureCode(const TransportResult& result) {
  // The status is read only when there is an answer.
  return result && result->status == 404 ? ErrorCode::NotFound : ErrorCode::Remote;
}

std::string RedactSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  auto replaceAll = [&text](std::string_view needle) {
    if (needle.size() < 4) return;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
      text.replace(at, needle.size(), "[REDACTED]");
    }
  };
  for (std::string_view secret : secrets) {
    replaceAll(secret);
    const std::string escaped = FormEscape(secret);
    // The escaped form is searched for only where it differs from the secret, as when a secret
    // contains '&'.
    if (escaped != secret) replaceAll(escaped);
  }
  return text;
}

}  // namespace azd::arm
