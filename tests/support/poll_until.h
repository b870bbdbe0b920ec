// Waits until a condition another thread makes true holds, looking every
// millisecond, for at most a generous limit: tests check what happened,
// never how long it took.
#pragma once

#include <chrono>
#include <thread>

namespace azd::testing {

// Whether `holds()` became true within `limit`.
template <class Condition>
bool PollUntil(const Condition& holds, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace azd::testing
