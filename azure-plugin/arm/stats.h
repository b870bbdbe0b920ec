// Process-wide counters of the HTTP layer, for benchmarks and reports.
#pragma once

#include <atomic>
#include <cstdint>

namespace azd::arm {

struct HttpStats {
  std::atomic<uint64_t> sent{0};       // requests handed to the transport, retries included
  std::atomic<uint64_t> retries{0};    // sends repeated by the retry policy
  std::atomic<uint64_t> throttled{0};  // 429 answers to paced requests
};

HttpStats& ProcessHttpStats();

}  // namespace azd::arm
