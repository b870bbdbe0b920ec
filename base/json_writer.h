// The exact bytes of an output document: one tab per level, "key": value,
// empty containers as {} and [], no final line feed; strings escaped as JSON
// requires plus < > & U+2028 U+2029 as \u escapes and invalid UTF-8 as \ufffd.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace azd {

// Callers rule out NaN and infinities first (MarshalDocument does).
std::string MarshalIndent(const nlohmann::ordered_json& doc);
// MarshalIndent of a device record's document, or the error of a NaN or an
// infinity in it: such a value has no JSON form, and null in its place would
// misreport it.
Result<std::string> MarshalDocument(const nlohmann::ordered_json& doc);
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace azd
