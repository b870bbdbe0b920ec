// Damaged copies of JSON texts, for checking that two readers agree on
// whatever they are given.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace azd::testing {

// The characters a damaged copy is likely to gain: JSON's own, and bytes
// that start or break a UTF-8 sequence.
inline constexpr std::string_view kJSONDamage = "{}[]\",:\\/-0123456789.eEtruefalsn \t\n\xC3\xA9\xED\xA0\x80\xF4\x90";

// Hands `rounds` copies of the seeds to visit, each with one to three bytes
// changed, dropped or doubled at random (always the same ones); stops early
// when visit returns false.
template <class Visit>
void ForEachDamagedCopy(const std::vector<std::string>& seeds, int rounds, Visit&& visit) {
  std::mt19937 random(20261217);
  for (int round = 0; round < rounds; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = kJSONDamage[random() % kJSONDamage.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, text[at]); break;
      }
    }
    if (!visit(text)) return;
  }
}

}  // namespace azd::testing
