// The layout of one Resource Manager list page, {"value": [...], "nextLink":
// "..."}, found without building a document of the page: where each entry of
// "value" lies in the received bytes, and the link to the next page. A
// subscription-wide listing may come as one page of tens of megabytes, and a
// parsed document of it costs several times its size; the entries are then
// parsed one at a time by whoever reads them, so only one entry's document
// exists at once.
//
// Every byte of the page is still checked: the members other than "value" and
// the entries themselves are checked by the JSON parser, the structure around
// them here, so a page is accepted exactly when it is one JSON object.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_shape.h"

namespace azd::arm {

struct ListPageLayout {
  enum class Value {
    Absent,  // no "value" member, or null
    Array,
    Other,   // a value of another JSON type
  };
  Value value = Value::Absent;
  // The entries of "value" as (offset, length) in the body, in order. When
  // the page has "value" twice, the last one counts, as for a document.
  std::vector<std::pair<size_t, size_t>> entries;
  // The "nextLink" text, empty when absent, null or not a text.
  std::string nextLink;
};

enum class ListPageFault {
  NotJSON,    // the body is not one JSON value (an entry included)
  NotObject,  // a JSON value other than an object
  TooDeep,    // an entry nests deeper than kMaxJSONDepth (base/json_parse.h)
};

struct ListPageSplit {
  ListPageLayout layout;
  bool ok = false;
  ListPageFault fault = ListPageFault::NotJSON;
};

// The layout of body, which must be valid UTF-8 (see RepairJSONText). The
// entries are located but not parsed: each must still be parsed by the
// reader, and one that does not parse makes the page invalid.
ListPageSplit SplitListPage(std::string_view body);

// Receives one entry of "value", parsed; it may take the value apart.
using ListEntryVisitor = std::function<void(nlohmann::json& entry)>;

struct ListPageRead {
  bool ok = false;
  ListPageFault fault = ListPageFault::NotJSON;
  ListPageLayout::Value value = ListPageLayout::Value::Absent;
  std::string nextLink;
};

// Parses each entry of layout, which SplitListPage found in body, and hands it
// to visit (when set), one at a time, in order; given a shape, each entry
// holds only what the shape keeps (base/json_shape.h). The fault of the
// first entry that is not JSON (NotJSON) or nests too deep (TooDeep), after
// the entries before it were visited; none when every entry was visited.
std::optional<ListPageFault> VisitListEntries(std::string_view body, const ListPageLayout& layout,
                                              const ListEntryVisitor& visit, const JSONShape* shape = nullptr);

// Splits body and hands each entry of its "value" array to visit (when set),
// parsed, one at a time, in order. An entry that is not JSON or nests too
// deep ends the read with its fault after the entries before it were visited.
ListPageRead ReadListPage(std::string_view body, const ListEntryVisitor& visit, const JSONShape* shape = nullptr);

}  // namespace azd::arm
