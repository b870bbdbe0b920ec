// The values a discovery keeps of the subscription's network interfaces,
// virtual networks and public IP addresses: as much of each as the device
// record reads, so that a subscription's ten thousand NICs cost little memory.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace azd {

// One IP configuration of a network interface, as much of it as the device
// record reads. Values of an unexpected JSON type count as absent.
struct NicIPConfiguration {
  std::optional<std::string> id;
  bool primary = false;  // true only when properties.primary is the JSON value true
  std::optional<std::string> privateIPAddress;
  std::optional<std::string> subnetID;         // absent: no subnet, or one without id
  std::optional<std::string> publicIPAddressID;  // absent: no public IP, or one without id
  bool operator==(const NicIPConfiguration&) const = default;
};

// A network interface, kept instead of the whole answer so that 10,000 NICs
// cost little memory. Configurations that are not JSON objects are dropped.
struct NetworkInterfaceRecord {
  std::string id;
  std::optional<std::string> macAddress;
  std::vector<NicIPConfiguration> ipConfigurations;
  bool operator==(const NetworkInterfaceRecord&) const = default;
};

// One entry of the public-address table; id is absent when the answer has none.
struct PublicAddressEntry {
  std::optional<std::string> id;
  std::string address;  // properties.ipAddress, or "N/A"
};

struct VirtualNetworkEntry {
  std::string id;
  std::string prefix;  // the first non-empty entry of properties.addressSpace.addressPrefixes
};

}  // namespace azd
