// How far the discoveries of this process have come: counters that the
// discovery and the HTTP layer bump as they go and that the terminal status
// line (terminal_progress.h) reads a few times a second. They exist only to
// be looked at; nothing decides anything on them.
//
// Thread-safety: every field is atomic and may be touched from any thread;
// writers use relaxed increments, so a reader sees each counter on its own,
// not a consistent set.
#pragma once

#include <atomic>
#include <cstdint>

namespace azd {

struct DiscoveryProgress {
  std::atomic<uint64_t> machinesFound{0};      // listed by a full discovery, or got by VM ID
  std::atomic<uint64_t> instanceViewsRead{0};  // instance view requests answered, well or not
  std::atomic<uint64_t> requestsAnswered{0};   // sign-in and Resource Manager sends over, answered or failed
  std::atomic<uint64_t> budgetWaits{0};        // requests that had to wait for the read budget
  std::atomic<double> budgetReadsPerSecond{0};  // refill of the read budget the client keeps to; 0: none
};

DiscoveryProgress& ProcessDiscoveryProgress();

}  // namespace azd
