/*
 * Keeps headers as an ordered list, scanned linearly, in which Add may leave duplicates.
 */
#include "azure-plugin/arm/http.h"

#include <algorithm>

namespace azd::arm {

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : entries) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

void HttpHeaders::Set(std::string name, std::string value) {
  // Runs before name is moved from, since the lambda reads it; a replaced header moves to the end.
  std::erase_if(entries, [&](const auto& entry) { return EqualsIgnoreCase(entry.first, name); });
  entries.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Add(std::string name, std::string value) { entries.emplace_back(std::move(name), std::move(value)); }

}  // namespace azd::arm
