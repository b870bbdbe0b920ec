// Defensive reads of Resource Manager bodies: a member that is missing, null
// or of another JSON type than expected reads as absent. None of these
// functions throws, whatever the body holds.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace azd {

// The member of an object, or null when j is not an object, lacks the key or
// holds JSON null there.
inline const nlohmann::json* Field(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Field applied along a path of keys.
inline const nlohmann::json* FieldAt(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &j;
  for (std::string_view key : path) {
    at = Field(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

inline std::optional<std::string> TextOf(const nlohmann::json* j) {
  if (!j || !j->is_string()) return std::nullopt;
  return j->get_ref<const std::string&>();
}

inline std::optional<bool> FlagOf(const nlohmann::json* j) {
  if (!j || !j->is_boolean()) return std::nullopt;
  return j->get<bool>();
}

inline std::optional<std::string> TextAt(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  return TextOf(FieldAt(j, path));
}

inline std::optional<bool> FlagAt(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  return FlagOf(FieldAt(j, path));
}

}  // namespace azd
