#include "azure-plugin/arm/list_page.h"

#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_bytes.h"
#include "base/json_parse.h"

namespace azd::arm {
namespace {

using nlohmann::json;

// A cursor over the page's structure. Each Scan* function leaves pos after
// what it read, or gives false for a body that is not JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view body) : s_(body) {}

  size_t pos = 0;

  bool AtEnd() const { return pos >= s_.size(); }
  char Peek() const { return s_[pos]; }

  void SkipSpace() {
    while (pos < s_.size() && (s_[pos] == ' ' || s_[pos] == '\t' || s_[pos] == '\n' || s_[pos] == '\r')) ++pos;
  }

  bool Consume(char c) {
    SkipSpace();
    if (AtEnd() || s_[pos] != c) return false;
    ++pos;
    return true;
  }

  // A string from its opening quote; control characters are not allowed in
  // it, and escapes are left for the JSON parser.
  bool ScanString() {
    if (AtEnd() || s_[pos] != '"') return false;
    ++pos;
    while (pos < s_.size()) {
      pos = static_cast<size_t>(SkipPlainJSONStringBytes(s_.data() + pos, s_.data() + s_.size()) - s_.data());
      if (pos == s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return false;
      pos += c == '\\' ? 2 : 1;
    }
    return false;
  }

  // One value of any kind; its bytes are checked by the caller's parser.
  // Brackets are only counted here, so a mismatch is found by that parser.
  bool ScanValue() {
    if (AtEnd()) return false;
    const char c = s_[pos];
    if (c == '"') return ScanString();
    if (c == '{' || c == '[') {
      size_t depth = 0;
      while (pos < s_.size()) {
        const char d = s_[pos];
        if (d == '"') {
          if (!ScanString()) return false;
          continue;
        }
        ++pos;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    const size_t start = pos;
    while (pos < s_.size() && !std::strchr(",}] \t\n\r", s_[pos])) ++pos;
    return pos > start;
  }

 private:
  std::string_view s_;
};

bool Accepts(std::string_view text) { return json::accept(text); }

// The text of a member name given with its quotes.
std::optional<std::string> MemberName(std::string_view quoted) {
  // Plain ASCII names, all that Resource Manager sends, need no decoding;
  // anything else is left to the parser, which also checks it.
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  bool plain = true;
  for (const char c : inner) plain = plain && c != '\\' && static_cast<unsigned char>(c) < 0x80;
  if (plain) return std::string(inner);
  json name = json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  if (!name.is_string()) return std::nullopt;
  return name.get<std::string>();
}

// The entries of an array from its opening bracket.
bool ScanEntries(Scanner& scanner, std::string_view body, std::vector<std::pair<size_t, size_t>>& entries) {
  ++scanner.pos;  // '['
  scanner.SkipSpace();
  if (!scanner.AtEnd() && scanner.Peek() == ']') {
    ++scanner.pos;
    return true;
  }
  while (true) {
    scanner.SkipSpace();
    const size_t start = scanner.pos;
    if (!scanner.ScanValue()) return false;
    entries.emplace_back(start, scanner.pos - start);
    scanner.SkipSpace();
    if (scanner.AtEnd()) return false;
    const char c = body[scanner.pos++];
    if (c == ']') return true;
    if (c != ',') return false;
  }
}

}  // namespace

ListPageSplit SplitListPage(std::string_view body) {
  ListPageSplit result;
  Scanner scanner(body);
  if (body.starts_with("\xEF\xBB\xBF")) scanner.pos = 3;  // a byte-order mark, which the parser allows too
  scanner.SkipSpace();
  if (scanner.AtEnd() || scanner.Peek() != '{') {
    result.fault = Accepts(body) ? ListPageFault::NotObject : ListPageFault::NotJSON;
    return result;
  }
  ++scanner.pos;

  ListPageLayout& layout = result.layout;
  std::optional<std::pair<size_t, size_t>> valueArray;  // the "value" array read last, to check if replaced
  scanner.SkipSpace();
  bool empty = !scanner.AtEnd() && scanner.Peek() == '}';
  if (empty) ++scanner.pos;
  while (!empty) {
    scanner.SkipSpace();
    const size_t nameStart = scanner.pos;
    if (!scanner.ScanString()) return result;
    const auto name = MemberName(body.substr(nameStart, scanner.pos - nameStart));
    if (!name || !scanner.Consume(':')) return result;
    scanner.SkipSpace();
    const size_t valueStart = scanner.pos;

    if (*name == "value" && !scanner.AtEnd() && scanner.Peek() == '[') {
      // A "value" given twice: the earlier one is dropped but must be JSON.
      if (valueArray && !Accepts(body.substr(valueArray->first, valueArray->second))) return result;
      layout.entries.clear();
      if (!ScanEntries(scanner, body, layout.entries)) return result;
      layout.value = ListPageLayout::Value::Array;
      valueArray.emplace(valueStart, scanner.pos - valueStart);
    } else {
      if (!scanner.ScanValue()) return result;
      const std::string_view value = body.substr(valueStart, scanner.pos - valueStart);
      if (*name == "value") {
        if (!Accepts(value)) return result;
        if (valueArray && !Accepts(body.substr(valueArray->first, valueArray->second))) return result;
        valueArray.reset();
        layout.entries.clear();
        layout.value = value == "null" ? ListPageLayout::Value::Absent : ListPageLayout::Value::Other;
      } else if (*name == "nextLink") {
        json link = json::parse(value, nullptr, /*allow_exceptions=*/false);
        if (link.is_discarded()) return result;
        layout.nextLink = link.is_string() ? link.get<std::string>() : std::string();
      } else if (!Accepts(value)) {
        return result;
      }
    }

    scanner.SkipSpace();
    if (scanner.AtEnd()) return result;
    const char c = body[scanner.pos++];
    if (c == '}') break;
    if (c != ',') return result;
  }
  // The JSON parser takes a NUL byte for the end of the input, so what
  // follows one is not part of the document.
  scanner.SkipSpace();
  if (!scanner.AtEnd() && scanner.Peek() != '\0') return result;
  result.ok = true;
  return result;
}

std::optional<ListPageFault> VisitListEntries(std::string_view body, const ListPageLayout& layout,
                                              const ListEntryVisitor& visit, const JSONShape* shape) {
  for (const auto& [offset, length] : layout.entries) {
    auto entry = ParseJSON(body.substr(offset, length), shape);
    if (!entry) return IsTooDeep(entry.error()) ? ListPageFault::TooDeep : ListPageFault::NotJSON;
    if (visit) visit(*entry);
  }
  return std::nullopt;
}

ListPageRead ReadListPage(std::string_view body, const ListEntryVisitor& visit, const JSONShape* shape) {
  ListPageRead read;
  ListPageSplit page = SplitListPage(body);
  if (!page.ok) {
    read.fault = page.fault;
    return read;
  }
  if (auto fault = VisitListEntries(body, page.layout, visit, shape)) {
    read.fault = *fault;
    return read;
  }
  read.ok = true;
  read.value = page.layout.value;
  read.nextLink = std::move(page.layout.nextLink);
  return read;
}

}  // namespace azd::arm
