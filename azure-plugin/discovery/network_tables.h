// The network lookup tables' value types and their fill, retrieveCommonData.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace azd {

// The parts of a network interface that the device record reads, kept
// instead of the whole answer so that large subscriptions cost little memory.
struct NicIPConfiguration {
  std::optional<bool> primary;
  std::optional<std::string> privateIPAddress;
  std::optional<std::string> subnetID;
  std::optional<std::string> publicIPAddressID;
};

struct NetworkInterfaceRecord {
  std::string id;
  std::optional<std::string> macAddress;
  std::vector<NicIPConfiguration> ipConfigurations;
};

}  // namespace azd
