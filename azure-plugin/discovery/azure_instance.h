// AzureInstance: the device record of one Azure virtual machine, the records
// inside it, and the conversion that builds it from the VM body, its instance
// view and the network lookup tables. ToJSON gives the output document with
// its keys in order: every field is always written, absent optionals as null,
// empty lists as [].
//
// Bodies lacking values. The conversion never fails, never throws and never
// drops a VM, whatever members are missing or of an unexpected JSON type (a
// value of the wrong type counts as missing). Besides the fallbacks of each
// rule below, values that Resource Manager normally always supplies fall back
// like their neighbours:
//  - `name`, `properties.vmId`, `properties.hardwareProfile.vmSize` missing:
//    empty text ("computer name", "device id", "instance id", the correlation
//    key's value, "instance type"); an empty name also makes "dns name" empty.
//  - `properties` or `properties.networkProfile` missing: no IP interfaces.
//  - a NIC reference without `id`, or a reference that is not an object: the
//    NIC is skipped like one missing from the NIC table.
//  - a tag whose value is not text: the tag is kept with an empty value.
//  - an OS disk without `caching`, `createOption` or `osType`: "N/A" for that
//    field, like "disk size gb" and "storage account type"; without `osType`
//    the OS rule's base name is empty.
//  - a subnet reference without `id`: "subnet address" "N/A"; a public-IP
//    reference without `id`: "public address" null.
//  - list elements that are not objects (NIC references, IP configurations,
//    instance-view and VM-agent statuses) are skipped.
//  - an instance-view `time` that is not an RFC 3339 time: "N/A", as if absent.
//  - `osDisk.diskSizeGB` that is not an integral JSON number: "N/A".
//
// Thread-safety: a record is immutable once made; conversions of different
// VMs may run at once (they only read the lookup tables, one lookup at a time).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure-plugin/discovery/network_tables.h"
#include "base/json_shape.h"
#include "base/json_sink.h"
#include "records/instance.h"

namespace azd {


struct LinuxConfiguration {
  std::optional<bool> DisablePasswordAuth;
  std::optional<bool> ProvisionVMAgent;
};

struct WindowsConfiguration {
  std::optional<bool> ProvisionVMAgent;
  std::optional<bool> EnableAutoUpdates;
  std::optional<std::string> Timezone;
};

// Name and Version come first, as members of the same JSON object.
struct AZOperatingSystem : OperatingSystem {
  std::optional<std::string> AdminUsername;
  std::optional<azd::LinuxConfiguration> LinuxConfiguration;
  std::optional<azd::WindowsConfiguration> WindowsConfiguration;
};

struct ProvisioningState {
  std::string Status;
  std::string Time;
};

struct AzureImage {
  std::string Publisher;
  std::string Offer;
  std::string SKU;
  std::string Version;
};

struct AzureOSDisk {
  std::string Caching;
  std::string CreateOption;
  std::string DiskSizeGB;  // text, not a number
  std::string StorageAccountType;
  std::optional<std::string> Name;
  std::string OSType;
};

struct IPInterface {
  std::optional<std::string> ID;
  std::optional<std::string> Address;
  std::optional<std::string> MacAddress;
  bool Loopback = false;
  std::string Subnet;
  std::optional<std::string> PublicIPAddress;
};

struct NetworkInterface {
  std::vector<IPInterface> IPInterfaces;
};

struct AzureVMAgent {
  std::string Status;
  std::string Version;
};

class AzureInstance : public Instance {
 public:
  std::string DeviceID;
  std::string InstanceID;
  azd::CloudProvider CloudProvider;
  std::string ComputerName;
  std::string DeviceType;
  std::string CredentialsLabel;
  std::string DataSource;
  std::string InstanceType;
  std::vector<CorrelationKey> CorrelationKeys;
  std::optional<std::string> Region;
  std::optional<AZOperatingSystem> OperatingSystem;
  std::vector<Tag> Tags;
  azd::ProvisioningState ProvisioningState;
  std::optional<azd::AzureImage> AzureImage;
  LoggedOnUser CurrentUser;
  std::vector<LoggedOnUser> LoggedOnUsers;
  std::optional<std::string> LicenseType;
  bool UltraSSDEnabled = false;
  std::optional<AzureOSDisk> OSDisk;
  std::string ResourceGroup;
  azd::NetworkInterface NetworkInterface;
  std::string DNSName;
  azd::Hardware Hardware;
  std::string BIOS;
  std::string Status;
  std::optional<AzureVMAgent> VMAgent;

  // Instance
  std::string GetDeviceID() const override { return DeviceID; }
  azd::Hardware GetHardware() const override { return Hardware; }
  // The VM ID: the base name of the record's output file.
  std::string GetUniqueFileName() const override { return DeviceID; }
  // True for a record without a VM ID, which identifies no machine.
  bool IsNull() const override { return DeviceID.empty(); }
  // Azure records are never reported as terminated, whatever their power state.
  bool IsTerminated() const override { return false; }
  nlohmann::ordered_json ToJSON() const override;
  Result<std::string> Document() const override;
  // The record's document, member by member, in order.
  void Describe(JSONSink& out) const;

  // By the OS name's base name, which the OS profile or OS-disk type gives.
  bool IsLinux() const;
  bool IsWindows() const;
};

// The members of a machine and of its instance view that the conversion
// reads: whatever else an answer holds can be left out where it is parsed.
// A reader added to the conversion must be added here too.
const JSONShape& VirtualMachineShape();
const JSONShape& InstanceViewShape();

// The conversion and its steps.
std::shared_ptr<AzureInstance> NewAzureInstanceFromVM(const nlohmann::json& vm, const std::string& resourceGroup,
                                                      const NetworkTables& tables,
                                                      const nlohmann::json& instanceView, const std::string& label);
AZOperatingSystem NewAZOperatingSystemFromVM(const nlohmann::json& vm, const nlohmann::json& instanceView);
// Absent, with one error-level log line, when the VM has no image reference.
std::optional<AzureImage> NewAzureImageFromVM(const nlohmann::json& vm);
std::optional<AzureOSDisk> NewOSDiskFromVM(const nlohmann::json& vm);
NetworkInterface NewNetworkInterfaceFromVM(const nlohmann::json& vm, const NetworkTables& tables);
std::optional<IPInterface> ipInterfaceFromNetIFace(const NetworkInterfaceRecord& nic, const NetworkTables& tables);

// The instance view's provisioning status and time and its power state.
struct VMInstanceViewState {
  std::string ProvisioningStatus = "N/A";
  std::string ProvisioningTime = "N/A";
  std::string PowerState = "N/A";
};
VMInstanceViewState parseVMInstanceView(const nlohmann::json& instanceView);
ProvisioningState NewProvisioningState(const nlohmann::json& status);
// The agent's status and version.
AzureVMAgent parseVMAgent(const nlohmann::json& instanceView);

// An RFC 3339 time as "YYYY-MM-DD hh:mm:ss" in the offset it carries;
// absent when the text is not such a time.
std::optional<std::string> FormatProvisioningTime(std::string_view rfc3339);

// The JSON of the records, keys in order.
nlohmann::ordered_json ToJSON(const AZOperatingSystem& os);
nlohmann::ordered_json ToJSON(const AzureImage& image);
nlohmann::ordered_json ToJSON(const AzureOSDisk& disk);
nlohmann::ordered_json ToJSON(const IPInterface& ip);
nlohmann::ordered_json ToJSON(const AzureVMAgent& agent);

}  // namespace azd
