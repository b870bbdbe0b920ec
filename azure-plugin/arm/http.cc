#include "azure-plugin/arm/http.h"

#include <algorithm>

namespace azd::arm {

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : entries) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

void HttpHeaders::Set(std::string name, std::string value) {
  std::erase_if(entries, [&](const auto& entry) { return EqualsIgnoreCase(entry.first, name); });
  entries.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Add(std::string name, std::string value) { entries.emplace_back(std::move(name), std::move(value)); }

}  // namespace azd::arm
