// Equality of two documents that also tells the number types apart.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace azd::testing {

// nlohmann's operator== takes 1u and 1 for equal; a document must keep the
// parser's number types too, since the writer prints them differently.
inline bool SameJSON(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !SameJSON(it.value(), jt.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameJSON(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace azd::testing
