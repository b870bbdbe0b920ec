// JSONShape: the members of a document that its reader uses, so that a parse
// can leave the others out of the document it builds. Resource Manager sends
// a machine, its instance view or a network interface with many members a
// device record never reads (resource IDs of disks, extension handlers,
// provisioning flags, ...); at tens of thousands of answers, building and
// freeing them is a large share of a discovery's work.
//
// A shape applies to a value as follows:
// - an object keeps only the members the shape names, each pruned by the
//   member's own shape (none: the member's value is kept whole);
// - an array applies the same shape to each of its elements, so one shape
//   describes "an object, or an array of such objects";
// - any other value is kept as it is.
// Nothing else changes: the text must still be one valid JSON document, nest
// no deeper than before, and a name given twice keeps its last value. Only
// members that no reader looks at disappear, so a reader sees exactly what it
// would have seen in the whole document.
//
// Thread-safety: shapes are immutable; PruneJSON touches only its argument.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace azd {

class JSONShape {
 public:
  struct Member {
    std::string_view name;
    const JSONShape* shape = nullptr;  // null: the member's value is kept whole
  };

  JSONShape(std::initializer_list<Member> members) : members_(members) {}

  // The member called name, or null when the shape leaves it out.
  const Member* Find(std::string_view name) const {
    for (const Member& member : members_) {
      if (member.name == name) return &member;
    }
    return nullptr;
  }

 private:
  std::vector<Member> members_;
};

// Removes from document what shape leaves out.
void PruneJSON(nlohmann::json& document, const JSONShape& shape);

}  // namespace azd
