// A fast parser for the documents Resource Manager sends every time: objects,
// arrays, strings, whole numbers, true, false and null. It builds the same
// nlohmann::json that nlohmann's parser makes of the text, and gives up
// (nullopt) on anything else: a fraction or an exponent, a \u escape of a
// surrogate, a byte-order mark, an error of any kind, a document nested
// maxDepth levels or deeper. ParseJSON then parses the text again with
// nlohmann's parser, so what a document means and every error text stay that
// parser's, and only the common case is faster (nlohmann's lexer reads one
// character at a time through an input adapter, about half of a parse).
//
// Given a shape (json_shape.h), the members it leaves out are checked as
// strictly but not built.
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_shape.h"

namespace azd {

std::optional<nlohmann::json> QuickParseJSON(std::string_view text, std::size_t maxDepth,
                                            const JSONShape* shape = nullptr);

}  // namespace azd
