// JSON parsing whose failures never quote the input. The texts parsed here
// are credentials files and sign-in answers, which hold secrets, and a parse
// error ends up in a log line; nlohmann's own message quotes the token it
// was reading ("last read: '...'"), which inside a string is the secret
// itself. The text made here says where the fault is (line and column) and
// what kind it is, nothing of what was read.
//
// Thread-safety: pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_shape.h"

namespace azd {

// The text of a failed parse of input. position is the parser's byte count at
// the fault (the position given to a SAX parse_error, or parse_error::byte);
// error is the exception the parser reported. Example:
//   parse error at line 3, column 18: syntax error while parsing value -
//   invalid string: missing closing quote
std::string JSONParseErrorText(std::string_view input, std::size_t position, const nlohmann::json::exception& error);

// How deep a document parsed here may nest. Azure's answers nest a dozen
// levels; copying, comparing or writing a document recurses once per level,
// so a document of a few hundred thousand levels (a few hundred KB of
// brackets) would exhaust the stack wherever it is walked later. Refusing it
// where it is parsed keeps every later walk bounded.
inline constexpr std::size_t kMaxJSONDepth = 512;

// The error text of a document nested deeper than kMaxJSONDepth.
std::string TooDeepText();

// Whether error, of ParseJSON, is that of a document nested too deep.
bool IsTooDeep(const Error& error);

// The one JSON document that text holds (white space around it allowed), or
// the error of JSONParseErrorText, or TooDeepText when it nests deeper than
// kMaxJSONDepth. Given a shape, the document holds only what the shape keeps
// (json_shape.h); which texts parse, and their errors, stay the same.
Result<nlohmann::json> ParseJSON(std::string_view text, const JSONShape* shape = nullptr);

}  // namespace azd
