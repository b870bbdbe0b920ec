/*
 * Turns the JSON of one virtual machine, its instance view and the network lookup tables into an
 * AzureInstance record, and writes such a record as JSON. NewAzureInstanceFromVM drives the
 * conversion through one helper per part of the machine; a missing member becomes an empty text,
 * N/A, false or an absent value and does not stop it. Nothing is fetched here: the tables must
 * already hold the interfaces, subnets and public addresses, or the record goes without them. For
 * output, the Describe functions send keys and values to a sink, which builds either a document or
 * text, so both forms come from one description.
 */
#include "azure-plugin/discovery/azure_instance.h"

#include <cmath>
#include <limits>

#include "azure-plugin/discovery/json_fields.h"
#include "base/json_sink.h"
#include "log/log.h"

namespace azd {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Stands in the record for a text the machine does not give. Fields that are optional in the
// record stay absent instead and are written as null.
constexpr std::string_view kNA = "N/A";

// The elements of a list member that are objects; other elements are skipped.
template <class F>
void ForEachObject(const json* list, F&& visit) {
  // A missing list and a member of another type both count as an empty list, so callers can pass
  // the result of a lookup unchecked.
  if (!list || !list->is_array()) return;
  for (const json& item : *list) {
    if (item.is_object()) visit(item);
  }
}

// An integral JSON number in decimal; absent for anything else.
std::optional<std::string> IntegerText(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    // Unsigned values are read as such, because one above the int64_t maximum would turn negative
    // in the signed branch.
    if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
    return std::to_string(value->get<int64_t>());
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Below 9.0e15, which is under 2^53, a double holds every whole number exactly and the cast to
    // int64_t cannot overflow. So 128.0 gives "128", while 127.5 and 1e300 give nothing.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
  }
  return std::nullopt;
}

// Reads two decimal digits at the given offset. It returns false, leaving out unset, when the text
// ends too early or either character is no digit, so out may be used only after a true result.
bool TwoDigits(std::string_view s, size_t at, int& out) {
  if (at + 2 > s.size()) return false;
  const char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so the caller must have checked that it lies in 1 to 12.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// Checks the whole timestamp by fixed positions and returns its date and time with a blank between
// them, or nothing when any part is malformed or out of range.
std::optional<std::string> FormatProvisioningTime(std::string_view t) {
  // YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)
  int c1, c2, month, day, hour, minute, second;
  // The shortest valid form is 19 characters of date and time plus Z. The length test must come
  // first, since the separators after it are read by index without a bounds check of their own.
  if (t.size() < 20 || !TwoDigits(t, 0, c1) || !TwoDigits(t, 2, c2) || t[4] != '-' || !TwoDigits(t, 5, month) ||
      t[7] != '-' || !TwoDigits(t, 8, day) || (t[10] != 'T' && t[10] != 't') || !TwoDigits(t, 11, hour) ||
      t[13] != ':' || !TwoDigits(t, 14, minute) || t[16] != ':' || !TwoDigits(t, 17, second)) {
    return std::nullopt;
  }
  const int year = c1 * 100 + c2;
  // The month range is tested before DaysInMonth is called, which would otherwise read outside its
  // table. 2023-02-29 is refused here, as is a leap second written as :60.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  // Offset 19 is the first character after the seconds: a fraction or the zone.
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    // The loop steps past the point first and stops on the first character that is no digit, so at
    // ends on the zone. For ".1234567Z" it goes from 19 to 27. A point without digits is refused.
    size_t digits = 0;
    while (++at < t.size() && t[at] >= '0' && t[at] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
  }
  // The zone must be all that is left, so trailing text after it makes the timestamp invalid.
  std::string_view zone = t.substr(at);
  int zh, zm;
  const bool zoneOK = zone == "Z" || zone == "z" ||
                      (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && TwoDigits(zone, 1, zh) &&
                       zone[3] == ':' && TwoDigits(zone, 4, zm) && zh <= 23 && zm <= 59);
  if (!zoneOK) return std::nullopt;
  // The fraction and the zone are checked but not carried over, and the offset is not applied to
  // the hour: 2024-05-01T10:20:30.5+02:00 gives 2024-05-01 10:20:30.
  std::string out(t.substr(0, 19));
  out[10] = ' ';
  return out;
}

// Combines two sources: the machine's own JSON gives the family, Linux or Windows, and the
// instance view gives the name and version of the running system. Without an instance view name,
// the family alone is the name.
AZOperatingSystem NewAZOperatingSystemFromVM(const json& vm, const json& instanceView) {
  AZOperatingSystem os;
  std::string base;
  // The OS disk is asked for the family only when there is no osProfile. A profile with neither
  // configuration leaves the family empty.
  if (const json* profile = FieldAt(vm, {"properties", "osProfile"})) {
    os.AdminUsername = TextAt(*profile, {"adminUsername"});
    if (const json* linuxConfig = Field(*profile, "linuxConfiguration")) {
      os.LinuxConfiguration = azd::LinuxConfiguration{
          FlagAt(*linuxConfig, {"disablePasswordAuthentication"}),
          FlagAt(*linuxConfig, {"provisionVMAgent"}),
      };
      base = "Linux";
    } else if (const json* windowsConfig = Field(*profile, "windowsConfiguration")) {
      os.WindowsConfiguration = azd::WindowsConfiguration{
          FlagAt(*windowsConfig, {"provisionVMAgent"}),
          FlagAt(*windowsConfig, {"enableAutomaticUpdates"}),
          TextAt(*windowsConfig, {"timeZone"}),
      };
      base = "Windows";
    }
  } else if (const json* disk = FieldAt(vm, {"properties", "storageProfile", "osDisk"})) {
    base = TextAt(*disk, {"osType"}).value_or("");
  }
  // "Linux" and "ubuntu" give "Linux (ubuntu)"; without a family the result is "(ubuntu)". IsLinux
  // and IsWindows test the start of this text, so the family has to stay in front.
  if (auto osName = TextAt(instanceView, {"osName"})) {
    os.Name = base.empty() ? "(" + *osName + ")" : base + " (" + *osName + ")";
  } else {
    os.Name = std::move(base);
  }
  os.Version = TextAt(instanceView, {"osVersion"}).value_or("");
  return os;
}

std::optional<AzureImage> NewAzureImageFromVM(const json& vm) {
  const json* ref = FieldAt(vm, {"properties", "storageProfile", "imageReference"});
  // The record then has no image at all, which is written as null; an image reference lacking some
  // members still gives a record with N/A in their place.
  if (!ref) {
    LogError("No image reference for Azure VM:", TextAt(vm, {"name"}).value_or(""));
    return std::nullopt;
  }
  auto text = [&](std::string_view key) { return TextAt(*ref, {key}).value_or(std::string(kNA)); };
  return AzureImage{text("publisher"), text("offer"), text("sku"), text("version")};
}

std::optional<AzureOSDisk> NewOSDiskFromVM(const json& vm) {
  const json* disk = FieldAt(vm, {"properties", "storageProfile", "osDisk"});
  if (!disk) return std::nullopt;
  auto text = [&](std::string_view key) { return TextAt(*disk, {key}).value_or(std::string(kNA)); };
  AzureOSDisk out;
  out.Caching = text("caching");
  out.CreateOption = text("createOption");
  // The size is a number in the JSON but a text in the record, so that N/A can take its place when
  // it is missing or not whole.
  out.DiskSizeGB = IntegerText(Field(*disk, "diskSizeGB")).value_or(std::string(kNA));
  out.StorageAccountType = TextAt(*disk, {"managedDisk", "storageAccountType"}).value_or(std::string(kNA));
  // Unlike the other members, the name stays optional, so a missing one is written as null and not
  // as N/A.
  out.Name = TextAt(*disk, {"name"});
  out.OSType = text("osType");
  return out;
}

// Describes a network interface by its first IP configuration marked primary. Other configurations
// are ignored, and an interface without a primary one yields nothing.
std::optional<IPInterface> ipInterfaceFromNetIFace(const NetworkInterfaceRecord& nic, const NetworkTables& tables) {
  const NicIPConfiguration* chosen = nullptr;
  for (const NicIPConfiguration& config : nic.ipConfigurations) {
    if (config.primary) {
      chosen = &config;
      break;
    }
  }
  if (!chosen) return std::nullopt;

  IPInterface out;
  out.ID = chosen->id;
  out.Address = chosen->privateIPAddress;
  out.MacAddress = nic.macAddress;
  out.Loopback = chosen->privateIPAddress && *chosen->privateIPAddress == "127.0.0.1";
  out.Subnet = std::string(kNA);
  if (chosen->subnetID) {
    if (auto prefix = tables.LookupSubnetPrefix(*chosen->subnetID)) {
      out.Subnet = prefix->substr(0, prefix->find('/'));
    }
  }
  // Stays absent both when the configuration names no public address and when the tables do not
  // know the one it names.
  if (chosen->publicIPAddressID) out.PublicIPAddress = tables.LookupPublicAddress(*chosen->publicIPAddressID);
  return out;
}

NetworkInterface NewNetworkInterfaceFromVM(const json& vm, const NetworkTables& tables) {
  NetworkInterface out;
  ForEachObject(FieldAt(vm, {"properties", "networkProfile", "networkInterfaces"}), [&](const json& ref) {
    auto id = TextAt(ref, {"id"});
    if (!id) return;
    // The machine's JSON holds only references; the details come from the tables. An interface
    // they do not hold is skipped, so the list can be shorter than the machine's, in the same
    // order.
    auto nic = tables.LookupNetworkInterface(*id);
    if (!nic) return;
    if (auto ip = ipInterfaceFromNetIFace(*nic, tables)) out.IPInterfaces.push_back(std::move(*ip));
  });
  return out;
}

ProvisioningState NewProvisioningState(const json& status) {
  ProvisioningState out;
  out.Status = TextAt(status, {"displayStatus"}).value_or(std::string(kNA));
  out.Time = std::string(kNA);
  // A missing time and one that FormatProvisioningTime refuses both end as N/A.
  if (auto time = TextAt(status, {"time"})) out.Time = FormatProvisioningTime(*time).value_or(std::string(kNA));
  return out;
}

// Sorts the statuses by the start of their code, since the rest of the code varies with the state,
// as in PowerState/running. Of several statuses of one kind the last one wins; without any, the
// fields keep the defaults of VMInstanceViewState.
VMInstanceViewState parseVMInstanceView(const json& instanceView) {
  VMInstanceViewState out;
  ForEachObject(Field(instanceView, "statuses"), [&](const json& status) {
    auto code = TextAt(status, {"code"});
    if (!code) return;
    if (code->starts_with("PowerState")) {
      // A power state without a display text leaves the value found so far alone, whereas a
      // provisioning state without one sets N/A.
      if (auto display = TextAt(status, {"displayStatus"})) out.PowerState = std::move(*display);
    } else if (code->starts_with("ProvisioningState")) {
      ProvisioningState state = NewProvisioningState(status);
      out.ProvisioningStatus = std::move(state.Status);
      out.ProvisioningTime = std::move(state.Time);
    }
  });
  return out;
}

AzureVMAgent parseVMAgent(const json& instanceView) {
  AzureVMAgent out{std::string(kNA), ""};
  const json* agent = Field(instanceView, "vmAgent");
  // Without an agent section the status is N/A and the version empty.
  if (!agent) return out;
  ForEachObject(Field(*agent, "statuses"), [&](const json& status) {
    auto code = TextAt(status, {"code"});
    auto display = TextAt(status, {"displayStatus"});
    // The code and the display text must both be present; otherwise the status stays as it was,
    // N/A at first.
    if (code && code->starts_with("ProvisioningState") && display) out.Status = std::move(*display);
  });
  out.Version = TextAt(*agent, {"vmAgentVersion"}).value_or("");
  return out;
}

// Names the members of a machine that the conversion in this file reads; keep the two in step when
// a new member is read. The nested shapes are linked by address, so they are static like the outer
// one and are defined before the shape that points to them.
const JSONShape& VirtualMachineShape() {
  static const JSONShape linuxConfiguration{{"disablePasswordAuthentication"}, {"provisionVMAgent"}};
  static const JSONShape windowsConfiguration{{"provisionVMAgent"}, {"enableAutomaticUpdates"}, {"timeZone"}};
  static const JSONShape osProfile{
      {"adminUsername"}, {"linuxConfiguration", &linuxConfiguration}, {"windowsConfiguration", &windowsConfiguration}};
  static const JSONShape managedDisk{{"storageAccountType"}};
  static const JSONShape osDisk{{"caching"},    {"createOption"}, {"diskSizeGB"},
                                {"managedDisk", &managedDisk},   {"name"},         {"osType"}};
  static const JSONShape imageReference{{"publisher"}, {"offer"}, {"sku"}, {"version"}};
  static const JSONShape storageProfile{{"osDisk", &osDisk}, {"imageReference", &imageReference}};
  static const JSONShape hardwareProfile{{"vmSize"}};
  static const JSONShape additionalCapabilities{{"ultraSSDEnabled"}};
  static const JSONShape interfaceReference{{"id"}};
  // networkInterfaces is a list, and the shape linked to it is that of one element. The statuses
  // lists of the instance view are described the same way.
  static const JSONShape networkProfile{{"networkInterfaces", &interfaceReference}};
  static const JSONShape properties{{"vmId"},
                                    {"hardwareProfile", &hardwareProfile},
                                    {"osProfile", &osProfile},
                                    {"storageProfile", &storageProfile},
                                    {"licenseType"},
                                    {"additionalCapabilities", &additionalCapabilities},
                                    {"networkProfile", &networkProfile}};
  // The tags have no shape of their own, since their keys are chosen by the user and cannot be
  // listed.
  static const JSONShape machine{{"name"}, {"location"}, {"tags"}, {"properties", &properties}};
  return machine;
}

// The counterpart of VirtualMachineShape for the members read from an instance view. One status
// shape serves both the machine's statuses and the agent's.
const JSONShape& InstanceViewShape() {
  static const JSONShape status{{"code"}, {"displayStatus"}, {"time"}};
  static const JSONShape agent{{"statuses", &status}, {"vmAgentVersion"}};
  static const JSONShape view{{"osName"}, {"osVersion"}, {"statuses", &status}, {"vmAgent", &agent}};
  return view;
}

// Builds the complete record. The resource group and label are taken from the caller as given; the
// rest comes from the two JSON values, the tables or fixed texts.
std::shared_ptr<AzureInstance> NewAzureInstanceFromVM(const json& vm, const std::string& resourceGroup,
                                                      const NetworkTables& tables, const json& instanceView,
                                                      const std::string& label) {
  auto inst = std::make_shared<AzureInstance>();
  inst->ComputerName = TextAt(vm, {"name"}).value_or("");
  inst->DeviceID = TextAt(vm, {"properties", "vmId"}).value_or("");
  // The device ID, instance ID, correlation key and cloud provider ID all carry the same vmId, and
  // all are empty when the machine has none.
  inst->InstanceID = inst->DeviceID;
  inst->DeviceType = "Cloud";
  inst->CredentialsLabel = label;
  inst->DataSource = "Microsoft Azure";
  inst->InstanceType = TextAt(vm, {"properties", "hardwareProfile", "vmSize"}).value_or("");
  inst->CorrelationKeys = {CorrelationKey{"instance id", inst->DeviceID}};
  inst->Region = TextAt(vm, {"location"});
  inst->OperatingSystem = NewAZOperatingSystemFromVM(vm, instanceView);
  if (const json* tags = Field(vm, "tags"); tags && tags->is_object()) {
    inst->Tags.reserve(tags->size());
    for (const auto& [key, value] : tags->items()) {
      // A tag whose value is not a string keeps its key and gets an empty value, so no tag is
      // lost.
      inst->Tags.push_back(Tag{key, value.is_string() ? value.get<std::string>() : std::string()});
    }
  }
  inst->AzureImage = NewAzureImageFromVM(vm);
  inst->CurrentUser = LoggedOnUser{std::string(kNA)};
  inst->LicenseType = TextAt(vm, {"properties", "licenseType"});
  inst->UltraSSDEnabled = FlagAt(vm, {"properties", "additionalCapabilities", "ultraSSDEnabled"}).value_or(false);
  inst->OSDisk = NewOSDiskFromVM(vm);
  inst->ResourceGroup = resourceGroup;
  inst->CloudProvider = azd::CloudProvider{"Microsoft Azure", inst->DeviceID};
  inst->NetworkInterface = NewNetworkInterfaceFromVM(vm, tables);
  // The DNS name is empty for a machine without a name, else the private address of the first
  // interface kept, else N/A. The interfaces must therefore be filled in before this point.
  if (inst->ComputerName.empty()) {
    inst->DNSName = "";
  } else if (!inst->NetworkInterface.IPInterfaces.empty()) {
    // A first interface without private address gives an empty name, the
    // same as any other missing text of the record.
    inst->DNSName = inst->NetworkInterface.IPInterfaces.front().Address.value_or("");
  } else {
    inst->DNSName = std::string(kNA);
  }
  inst->Hardware = azd::Hardware{true, true};
  inst->BIOS = std::string(kNA);
  VMInstanceViewState state = parseVMInstanceView(instanceView);
  inst->ProvisioningState = azd::ProvisioningState{std::move(state.ProvisioningStatus), std::move(state.ProvisioningTime)};
  inst->Status = std::move(state.PowerState);
  inst->VMAgent = parseVMAgent(instanceView);
  return inst;
}

// False when the system is unknown, and also when its name has no family in front, as in
// "(ubuntu)"; IsLinux and IsWindows can both be false.
bool AzureInstance::IsLinux() const { return OperatingSystem && OperatingSystem->Name.starts_with("Linux"); }

bool AzureInstance::IsWindows() const { return OperatingSystem && OperatingSystem->Name.starts_with("Windows"); }

namespace {

void Describe(const AZOperatingSystem& os, JSONSink& out) {
  out.BeginObject();
  out.Text("name", os.Name);
  out.Text("version", os.Version);
  out.NullableText("admin username", os.AdminUsername);
  // The key is written before the test, so it is present for every machine, with null for the
  // configuration that does not apply.
  out.Key("linux configuration");
  if (os.LinuxConfiguration) {
    out.BeginObject();
    out.NullableFlag("disable password authentication", os.LinuxConfiguration->DisablePasswordAuth);
    out.NullableFlag("provision vm agent", os.LinuxConfiguration->ProvisionVMAgent);
    out.EndObject();
  } else {
    out.Null();
  }
  out.Key("windows configuration");
  if (os.WindowsConfiguration) {
    out.BeginObject();
    out.NullableFlag("provision vm agent", os.WindowsConfiguration->ProvisionVMAgent);
    out.NullableFlag("enable automatic updates", os.WindowsConfiguration->EnableAutoUpdates);
    out.NullableText("timezone", os.WindowsConfiguration->Timezone);
    out.EndObject();
  } else {
    out.Null();
  }
  out.EndObject();
}

void Describe(const AzureImage& image, JSONSink& out) {
  out.BeginObject();
  out.Text("publisher", image.Publisher);
  out.Text("offer", image.Offer);
  out.Text("sku", image.SKU);
  out.Text("version", image.Version);
  out.EndObject();
}

void Describe(const AzureOSDisk& disk, JSONSink& out) {
  out.BeginObject();
  out.Text("caching", disk.Caching);
  out.Text("create option", disk.CreateOption);
  out.Text("disk size gb", disk.DiskSizeGB);
  out.Text("storage account type", disk.StorageAccountType);
  out.NullableText("name", disk.Name);
  out.Text("os type", disk.OSType);
  out.EndObject();
}

void Describe(const IPInterface& ip, JSONSink& out) {
  out.BeginObject();
  out.NullableText("id", ip.ID);
  out.NullableText("address", ip.Address);
  out.NullableText("mac address", ip.MacAddress);
  out.Flag("loopback", ip.Loopback);
  out.Text("subnet address", ip.Subnet);
  out.NullableText("public address", ip.PublicIPAddress);
  out.EndObject();
}

void Describe(const AzureVMAgent& agent, JSONSink& out) {
  out.BeginObject();
  out.Text("status", agent.Status);
  out.Text("version", agent.Version);
  out.EndObject();
}

// The member of an optional record, null when it is absent.
template <class Record>
void NullableRecord(JSONSink& out, std::string_view name, const std::optional<Record>& record) {
  // The sink expects a value after each key, so an absent record must write null here and cannot
  // simply be passed over.
  out.Key(name);
  if (record) {
    Describe(*record, out);
  } else {
    out.Null();
  }
}

// Runs the Describe overload of a record part into a document sink; the ToJSON functions below
// differ only in the overload they select.
template <class Record>
ojson Document(const Record& record) {
  JSONDocumentSink sink;
  Describe(record, sink);
  return sink.Take();
}

}  // namespace

ojson ToJSON(const AZOperatingSystem& os) { return Document(os); }
ojson ToJSON(const AzureImage& image) { return Document(image); }
ojson ToJSON(const AzureOSDisk& disk) { return Document(disk); }
ojson ToJSON(const IPInterface& ip) { return Document(ip); }
ojson ToJSON(const AzureVMAgent& agent) { return Document(agent); }

// Fixes the keys and their order for the whole record. ToJSON and Document both go through it, so
// a field added here appears in both, and each Begin call needs its matching End call for the
// nesting to hold.
void AzureInstance::Describe(JSONSink& out) const {
  out.BeginObject();
  out.Text("device id", DeviceID);
  out.Text("instance id", InstanceID);
  out.Key("cloud provider");
  out.BeginObject();
  out.Text("name", CloudProvider.Name);
  out.Text("instance id", CloudProvider.InstanceID);
  out.EndObject();
  out.Text("computer name", ComputerName);
  out.Text("device type", DeviceType);
  out.Text("credentials label", CredentialsLabel);
  out.Text("data source", DataSource);
  out.Text("instance type", InstanceType);
  out.Key("correlation keys");
  out.BeginArray();
  for (const CorrelationKey& key : CorrelationKeys) {
    out.BeginObject();
    out.Text("name", key.Name);
    out.Text("value", key.Value);
    out.EndObject();
  }
  out.EndArray();
  out.NullableText("region", Region);
  // NullableRecord is a free function, so the Describe it calls is one of the overloads above and
  // not this member.
  NullableRecord(out, "operating system", OperatingSystem);
  out.Key("tags");
  out.BeginArray();
  for (const Tag& tag : Tags) {
    out.BeginObject();
    out.Text("key", tag.Key);
    out.Text("value", tag.Value);
    out.EndObject();
  }
  out.EndArray();
  out.Key("provisioning state");
  out.BeginObject();
  out.Text("status", ProvisioningState.Status);
  out.Text("time", ProvisioningState.Time);
  out.EndObject();
  NullableRecord(out, "azure image", AzureImage);
  out.Key("current user");
  out.BeginObject();
  out.Text("name", CurrentUser.Name);
  out.EndObject();
  out.Key("logged on users");
  out.BeginArray();
  for (const LoggedOnUser& user : LoggedOnUsers) {
    out.BeginObject();
    out.Text("name", user.Name);
    out.EndObject();
  }
  out.EndArray();
  out.NullableText("license type", LicenseType);
  out.Flag("ultra ssd enabled", UltraSSDEnabled);
  NullableRecord(out, "os disk", OSDisk);
  out.Text("resource group", ResourceGroup);
  out.Key("network");
  out.BeginObject();
  out.Key("ip interfaces");
  out.BeginArray();
  // The qualification is needed: inside the class a plain Describe finds this member, which hides
  // the free overloads.
  for (const IPInterface& ip : NetworkInterface.IPInterfaces) azd::Describe(ip, out);
  out.EndArray();
  out.EndObject();
  out.Text("dns name", DNSName);
  out.Key("hardware");
  out.BeginObject();
  out.Flag("virtual", Hardware.Virtual);
  out.Flag("proxied", Hardware.Proxied);
  out.EndObject();
  out.Text("bios", BIOS);
  out.Text("status", Status);
  NullableRecord(out, "vm agent", VMAgent);
  out.EndObject();
}

ojson AzureInstance::ToJSON() const {
  JSONDocumentSink sink;
  // Here the unqualified name is meant to find the member, which describes the whole record.
  Describe(sink);
  return sink.Take();
}

// The same bytes as MarshalDocument(ToJSON()) without the document: the
// record holds no number, so nothing it holds can be unwritable.
Result<std::string> AzureInstance::Document() const {
  JSONTextSink sink;
  Describe(sink);
  // The text sink returns a Result, so a failure to write the text reaches the caller as an error.
  return sink.Take();
}

}  // namespace azd
