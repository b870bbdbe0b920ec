#include "base/json_parse.h"

#include <algorithm>
#include <optional>

#include "base/json_quick_parse.h"
#include "base/text_format.h"

namespace azd {
namespace {

// nlohmann ends the message of a lexer fault with the token it was reading.
constexpr std::string_view kLastRead = "; last read: '";
// The number of a number too large for a double is quoted whole.
constexpr int kNumberOverflowID = 406;

// What kind of fault the parser's message names, without its tag, its
// position and anything it quotes from the input.
std::string FaultKind(const nlohmann::json::exception& error) {
  if (error.id == kNumberOverflowID) return "number overflow";
  std::string_view text = error.what();
  if (const size_t tag = text.find("] "); text.starts_with("[json.exception.") && tag != std::string_view::npos) {
    text.remove_prefix(tag + 2);
  }
  // "parse error at line 1, column 2: " or "parse error at byte 7: "; the
  // position is computed again from the input.
  if (text.starts_with("parse error")) {
    if (const size_t colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  if (const size_t quoted = text.find(kLastRead); quoted != std::string_view::npos) text = text.substr(0, quoted);
  return std::string(text);
}

// nlohmann's DOM builder with its failure kept as a content-free text. The
// parser calls the handler's methods by name, so hiding parse_error is enough.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  DocumentBuilder(nlohmann::json& result, std::string_view input)
      : json_sax_dom_parser(result, /*allow_exceptions=*/false), input_(input) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& error) {
    failure_ = JSONParseErrorText(input_, position, error);
    return false;
  }

  // The parser stops at the first false, before the level is built.
  bool start_object(std::size_t size) { return Enter() && json_sax_dom_parser::start_object(size); }
  bool start_array(std::size_t size) { return Enter() && json_sax_dom_parser::start_array(size); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  const std::optional<std::string>& Failure() const { return failure_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    failure_ = TooDeepText();
    return false;
  }

  std::string_view input_;
  std::size_t depth_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace

std::string JSONParseErrorText(std::string_view input, std::size_t position, const nlohmann::json::exception& error) {
  // position is one past the byte read last (the end of the input counts as
  // one more byte); that byte's line and column are the fault's. A line feed
  // read last belongs to the line it ends, not to the next one.
  const size_t last = position == 0 ? 0 : position - 1;
  const std::string_view before = input.substr(0, std::min(last, input.size()));
  const size_t line = 1 + static_cast<size_t>(std::ranges::count(before, '\n'));
  const size_t lineFeed = before.rfind('\n');
  const size_t column = lineFeed == std::string_view::npos ? position : position - lineFeed - 1;
  return Sprintf("parse error at line %v, column %v: %v", line, column, FaultKind(error));
}

std::string TooDeepText() { return Sprintf("nested deeper than %v levels", kMaxJSONDepth); }

bool IsTooDeep(const Error& error) { return error.message == TooDeepText(); }

Result<nlohmann::json> ParseJSON(std::string_view text, const JSONShape* shape) {
  if (std::optional<nlohmann::json> quick = QuickParseJSON(text, kMaxJSONDepth, shape)) return std::move(*quick);
  nlohmann::json document;
  DocumentBuilder builder(document, text);
  const bool parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!parsed) return Fail(builder.Failure().value_or("parse error"), ErrorCode::Input);
  // Rare (fractions, exponents, surrogate escapes): pruned after the fact.
  if (shape != nullptr) PruneJSON(document, *shape);
  return document;
}

}  // namespace azd
