/*
 * Walks a built document together with its shape and erases, in place, the members the shape
 * doesn't name.
 */
#include "base/json_shape.h"

namespace azd {

void PruneJSON(nlohmann::json& document, const JSONShape& shape) {
  if (document.is_array()) {
    for (nlohmann::json& item : document) PruneJSON(item, shape);
    return;
  }
  if (!document.is_object()) return;
  auto& members = document.get_ref<nlohmann::json::object_t&>();
  for (auto it = members.begin(); it != members.end();) {
    const JSONShape::Member* member = shape.Find(it->first);
    if (member == nullptr) {
      // erase gives the member after the removed one, so stepping again would skip it.
      it = members.erase(it);
      continue;
    }
    if (member->shape != nullptr) PruneJSON(it->second, *member->shape);
    ++it;
  }
}

}  // namespace azd
