// Discovery by VM ID: what the by-ID tasks share besides the CloudDiscovery
// operations declared with AzureDiscovery.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace azd {

// The concurrency limit of discovery by ID when the host store does not set it.
inline constexpr int64_t kDefaultByIdConcurrency = 500;

// A test seam: when set, every by-ID task calls it with its VM ID after the
// cache lookup succeeded, before the machine is fetched. Tests use it to make
// a task fail with an exception. Set it only while no discovery runs.
extern std::function<void(const std::string& vmId)> byIdTaskProbe;

}  // namespace azd
