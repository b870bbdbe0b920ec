// The system's own copy of the device a host addresses. Header-only and
// without dependencies, so that the message records of the shared package can
// carry it.
#pragma once

#include <cstdint>
#include <string>

namespace azd {

struct EndpointID {
  uint64_t Size = 0;     // passed through from the host; never interpreted
  std::string PluginID;
  std::string DeviceID;  // exactly as the host sent it, blanks included

  bool operator==(const EndpointID&) const = default;
};

}  // namespace azd
