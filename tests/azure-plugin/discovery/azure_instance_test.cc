/*
 * Tests how a virtual machine's JSON body, its instance view and the listed network resources
 * become one instance record. ConversionTest fills the network tables afresh for each test, and
 * its Convert builds the record, checks the directly written bytes against the document and
 * returns the document. Most tests are tables of cases, each comparing one top-level key of the
 * result. The later ones feed in oddly shaped bodies, pruned input and the published example
 * answers.
 */
#include "azure-plugin/discovery/azure_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <unistd.h>

#include "azure-plugin/discovery/network_listings.h"
#include "azure-plugin/discovery/network_tables.h"
#include "base/json_parse.h"
#include "base/json_writer.h"
#include "log/log.h"
#include "tests/azure-plugin/discovery/testdata.h"

namespace azd {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The group is spelt "RG" here on purpose: a case further down refers to a NIC with the whole ID
// in lower case and must still find it.
const std::string kSub = "/subscriptions/s1/resourceGroups/RG/providers/Microsoft.Network";

// Tables and references build their IDs with the same helpers, so a name used in both places
// resolves, and a name used in a reference alone is an unknown resource.
std::string Nic(const std::string& name) { return kSub + "/networkInterfaces/" + name; }
std::string Vnet(const std::string& name) { return kSub + "/virtualNetworks/" + name; }
std::string Pip(const std::string& name) { return kSub + "/publicIPAddresses/" + name; }

// The NICs, networks and addresses every conversion case can refer to.
void FillTables(NetworkTables& d) {
  // Each entry stands for one rule: a complete NIC, a primary configuration in second place, none
  // marked primary, none at all, two loopback-range addresses, and a primary without an address.
  // In these initializers a braced list holding one object, rather than key and value pairs,
  // becomes an array, hence the extra braces around each configuration.
  const json nics = json::array({
      {{"id", Nic("nic-a")},
       {"properties",
        {{"macAddress", "00-0D-3A-00-00-01"},
         {"ipConfigurations",
          {{{"id", Nic("nic-a") + "/ipConfigurations/ip1"},
            {"properties",
             {{"primary", true},
              {"privateIPAddress", "10.1.0.4"},
              {"subnet", {{"id", Vnet("vnet1") + "/subnets/default"}}},
              {"publicIPAddress", {{"id", Pip("pip-a")}}}}}}}}}}},
      // Only the second configuration is primary; its network is listed as "VNet2".
      {{"id", Nic("nic-b")},
       {"properties",
        {{"ipConfigurations",
          {{{"id", Nic("nic-b") + "/ipConfigurations/first"},
            {"properties", {{"primary", false}, {"privateIPAddress", "10.2.0.5"}}}},
           {{"id", Nic("nic-b") + "/ipConfigurations/second"},
            {"properties",
             {{"primary", true},
              {"privateIPAddress", "10.2.0.6"},
              {"subnet", {{"id", Vnet("vnet2") + "/Subnets/back"}}}}}}}}}}},
      {{"id", Nic("nic-noprimary")},
       {"properties", {{"ipConfigurations", {{{"properties", {{"privateIPAddress", "10.3.0.4"}}}}}}}}},
      {{"id", Nic("nic-noconfigs")}, {"properties", {{"macAddress", "00-00-00-00-00-09"}}}},
      {{"id", Nic("nic-loop")},
       {"properties",
        {{"ipConfigurations",
          {{{"id", "cfg-loop"},
            {"properties",
             {{"primary", true},
              {"privateIPAddress", "127.0.0.1"},
              {"subnet", {{"id", Vnet("no-such-vnet") + "/subnets/x"}}},
              {"publicIPAddress", {{"id", Pip("pip-na")}}}}}}}}}}},
      {{"id", Nic("nic-loop2")},
       {"properties",
        {{"ipConfigurations",
          {{{"id", "cfg-loop2"},
            {"properties",
             {{"primary", true},
              {"privateIPAddress", "127.0.0.2"},
              {"subnet", {{"name", "without id"}}},
              {"publicIPAddress", {{"id", Pip("pip-unknown")}}}}}}}}}}},
      {{"id", Nic("nic-noaddress")},
       {"properties", {{"ipConfigurations", {{{"id", "cfg-noaddress"}, {"properties", {{"primary", true}}}}}}}}},
  });
  // The parsed result is dereferenced unchecked, so a NIC added above must be one that
  // ParseNetworkInterface accepts.
  for (const json& nic : nics) d.InsertNetworkInterface(*ParseNetworkInterface(nic));
  d.InsertVirtualNetworkPrefix(Vnet("vnet1"), "10.1.0.0/16");
  d.InsertVirtualNetworkPrefix(Vnet("VNet2"), "fd00:db8::/48");
  d.InsertPublicAddress(Pip("pip-a"), "40.1.2.3");
  // A listed address whose text is "N/A" differs from an unlisted one: pip-na shows up as "N/A",
  // while pip-unknown, which must not be inserted here, gives null.
  d.InsertPublicAddress(Pip("pip-na"), "N/A");
}

// Builds the networkInterfaces list of a VM body, [{"id": ...}, ...]. Starting from json::array()
// makes an empty list come out as [] and not as null.
json Refs(std::initializer_list<std::string> nics) {
  json refs = json::array();
  for (const auto& n : nics) refs.push_back({{"id", n}});
  return refs;
}

class ConversionTest : public ::testing::Test {
 protected:
  // GoogleTest creates a new fixture object for each test, so no test sees entries that another
  // one inserted into the tables.
  void SetUp() override { FillTables(discovery_); }
  // The default view is a JSON null, which stands for a machine without an instance view. The
  // group "rg-found" and the label "lab" are fixed here and come back in the expected documents.
  // Since the byte check runs on each call, a test that merely calls Convert still verifies
  // something.
  ojson Convert(const json& vm, const json& iv = json()) {
    const auto inst = NewAzureInstanceFromVM(vm, "rg-found", discovery_, iv, "lab");
    ExpectBytesOfTheDocument(*inst);
    return inst->ToJSON();
  }
  // The record file's bytes are written without the document; they must be
  // the document's, byte for byte.
  static void ExpectBytesOfTheDocument(const AzureInstance& inst) {
    const Result<std::string> bytes = inst.Document();
    // ASSERT macros need a function returning void, which is why this check is not written inside
    // Convert. A failure leaves this helper alone: Convert goes on and still returns the document.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, MarshalIndent(inst.ToJSON()));
  }
  NetworkTables discovery_;
};

// Compares the written bytes, so key order counts.
void ExpectSameDocument(const ojson& got, std::string_view expected) {
  // The expected text is parsed into the ordered JSON type, which keeps the keys as written; the
  // plain type would sort them. Both sides pass through MarshalIndent, so the layout of the
  // literal does not matter.
  EXPECT_EQ(MarshalIndent(got), MarshalIndent(ojson::parse(expected)));
}

// Sets nearly every input the record reads. Only the image's sku is left out, and it comes back as
// "N/A"; the unset provisionVMAgent flag comes back as null.
TEST_F(ConversionTest, WholeDocumentHasEveryKeyInOrder) {
  // The tags stand out of order here and are expected sorted by key. The value "prod<&>" holds
  // characters that some JSON writers escape, so it also exercises the byte comparison in Convert.
  const json vm = json::parse(R"({
    "name": "web-1", "location": "westeurope",
    "tags": {"team": "ops", "env": "prod<&>"},
    "properties": {
      "vmId": "11111111-2222-3333-4444-555555555555",
      "hardwareProfile": {"vmSize": "Standard_B2s"},
      "licenseType": "Windows_Server",
      "additionalCapabilities": {"ultraSSDEnabled": true},
      "osProfile": {"adminUsername": "azureuser",
                    "linuxConfiguration": {"disablePasswordAuthentication": true}},
      "storageProfile": {
        "imageReference": {"publisher": "Canonical", "offer": "0001-com-ubuntu-server-jammy", "version": "latest"},
        "osDisk": {"osType": "Linux", "name": "web-1_OsDisk", "caching": "ReadWrite", "createOption": "FromImage",
                   "diskSizeGB": 30, "managedDisk": {"storageAccountType": "Premium_LRS"}}},
      "networkProfile": {"networkInterfaces": [{"id": ")" + Nic("nic-a") + R"("}]}
    }})");
  // The two statuses feed different keys: the provisioning entry gives the state and its time, the
  // power entry gives "status". The agent has a status list of its own. The time loses its
  // fraction and offset: "2024-03-05T14:07:09.1234567+00:00" becomes "2024-03-05 14:07:09".
  const json iv = json::parse(R"({
    "osName": "ubuntu", "osVersion": "22.04",
    "vmAgent": {"vmAgentVersion": "2.9.1.1",
                "statuses": [{"code": "ProvisioningState/succeeded", "displayStatus": "Ready"}]},
    "statuses": [{"code": "ProvisioningState/succeeded", "displayStatus": "Provisioning succeeded",
                  "time": "2024-03-05T14:07:09.1234567+00:00"},
                 {"code": "PowerState/running", "displayStatus": "VM running"}]})");
  // The delimiter j is needed because "Linux (ubuntu)" is followed by a quote, and a bracket with
  // a quote would end a plain raw string. After the NIC's ID the literal resumes without it, as
  // the rest has no such pair.
  ExpectSameDocument(Convert(vm, iv), R"j({
    "device id": "11111111-2222-3333-4444-555555555555",
    "instance id": "11111111-2222-3333-4444-555555555555",
    "cloud provider": {"name": "Microsoft Azure", "instance id": "11111111-2222-3333-4444-555555555555"},
    "computer name": "web-1",
    "device type": "Cloud",
    "credentials label": "lab",
    "data source": "Microsoft Azure",
    "instance type": "Standard_B2s",
    "correlation keys": [{"name": "instance id", "value": "11111111-2222-3333-4444-555555555555"}],
    "region": "westeurope",
    "operating system": {"name": "Linux (ubuntu)", "version": "22.04", "admin username": "azureuser",
                         "linux configuration": {"disable password authentication": true, "provision vm agent": null},
                         "windows configuration": null},
    "tags": [{"key": "env", "value": "prod<&>"}, {"key": "team", "value": "ops"}],
    "provisioning state": {"status": "Provisioning succeeded", "time": "2024-03-05 14:07:09"},
    "azure image": {"publisher": "Canonical", "offer": "0001-com-ubuntu-server-jammy", "sku": "N/A", "version": "latest"},
    "current user": {"name": "N/A"},
    "logged on users": [],
    "license type": "Windows_Server",
    "ultra ssd enabled": true,
    "os disk": {"caching": "ReadWrite", "create option": "FromImage", "disk size gb": "30",
                "storage account type": "Premium_LRS", "name": "web-1_OsDisk", "os type": "Linux"},
    "resource group": "rg-found",
    "network": {"ip interfaces": [{"id": ")j" + Nic("nic-a") + R"(/ipConfigurations/ip1", "address": "10.1.0.4",
                                   "mac address": "00-0D-3A-00-00-01", "loopback": false,
                                   "subnet address": "10.1.0.0", "public address": "40.1.2.3"}]},
    "dns name": "10.1.0.4",
    "hardware": {"virtual": true, "proxied": true},
    "bios": "N/A",
    "status": "VM running",
    "vm agent": {"status": "Ready", "version": "2.9.1.1"}
  })");
}

// Pins which fallback each key uses when nothing is known: an empty string for the IDs, the name
// and the size, null for region, licence, image and disk, "N/A" for the states. The keys
// themselves must all be present. The DNS name is empty, not "N/A", because the machine has no
// name.
TEST_F(ConversionTest, EmptyBodiesGiveFallbacksNotFailures) {
  ExpectSameDocument(Convert(json::object(), json()), R"({
    "device id": "", "instance id": "",
    "cloud provider": {"name": "Microsoft Azure", "instance id": ""},
    "computer name": "", "device type": "Cloud", "credentials label": "lab", "data source": "Microsoft Azure",
    "instance type": "",
    "correlation keys": [{"name": "instance id", "value": ""}],
    "region": null,
    "operating system": {"name": "", "version": "", "admin username": null, "linux configuration": null,
                         "windows configuration": null},
    "tags": [],
    "provisioning state": {"status": "N/A", "time": "N/A"},
    "azure image": null,
    "current user": {"name": "N/A"},
    "logged on users": [],
    "license type": null,
    "ultra ssd enabled": false,
    "os disk": null,
    "resource group": "rg-found",
    "network": {"ip interfaces": []},
    "dns name": "",
    "hardware": {"virtual": true, "proxied": true},
    "bios": "N/A",
    "status": "N/A",
    "vm agent": {"status": "N/A", "version": ""}
  })");
}

// One document key per case: the VM and instance view in, the key's value out.
struct KeyCase {
  const char* name;
  const char* vm;
  // JSON text like the VM body; "null" stands for a machine without a view.
  const char* iv;
  // A top-level key of the document. It must exist even where the expected value is null.
  const char* key;
  // JSON text that is parsed and dumped before the comparison: spacing is free, but the order of
  // keys inside the value counts.
  const char* expected;
};

// Convert is a protected member of the fixture, so this free function cannot call it. Each test
// passes a lambda instead, which may, because the test body belongs to a class derived from the
// fixture.
void RunKeyCases(ConversionTest& t, std::span<const KeyCase> cases,
                 const std::function<ojson(const json&, const json&)>& convert) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ojson doc = convert(json::parse(c.vm), json::parse(c.iv));
    // Reading a missing key from a const document is undefined in this JSON library, so its
    // presence is asserted first. A failure here also skips the remaining cases of the table.
    ASSERT_TRUE(doc.contains(c.key));
    EXPECT_EQ(doc[c.key].dump(), ojson::parse(c.expected).dump());
  }
  (void)t;
}

// The name joins the system type with osName in brackets and leaves out what is unknown: Linux and
// ubuntu give "Linux (ubuntu)", ubuntu alone gives "(ubuntu)", Windows alone gives "Windows". The
// type comes from the configuration present in the OS profile. The OS disk's type counts when
// there is no OS profile; a profile without configurations leaves the type empty even if the disk
// says Linux.
TEST_F(ConversionTest, OperatingSystemRule) {
  const KeyCase cases[] = {
      {"linux configuration with OS name", R"({"properties": {"osProfile": {"linuxConfiguration": {}}}})",
       R"({"osName": "ubuntu", "osVersion": "22.04"})", "operating system",
       R"j({"name": "Linux (ubuntu)", "version": "22.04", "admin username": null,
           "linux configuration": {"disable password authentication": null, "provision vm agent": null},
           "windows configuration": null})j"},
      {"no OS profile, OS disk type Linux",
       R"({"properties": {"storageProfile": {"osDisk": {"osType": "Linux"}}}})", R"({"osName": "ubuntu"})",
       "operating system",
       R"j({"name": "Linux (ubuntu)", "version": "", "admin username": null, "linux configuration": null,
           "windows configuration": null})j"},
      {"no OS profile, no storage profile", R"({"properties": {}})", R"({"osName": "ubuntu"})", "operating system",
       R"j({"name": "(ubuntu)", "version": "", "admin username": null, "linux configuration": null,
           "windows configuration": null})j"},
      {"OS profile without configurations ignores the disk type",
       R"({"properties": {"osProfile": {"adminUsername": "u"}, "storageProfile": {"osDisk": {"osType": "Linux"}}}})",
       R"({"osName": "ubuntu"})", "operating system",
       R"j({"name": "(ubuntu)", "version": "", "admin username": "u", "linux configuration": null,
           "windows configuration": null})j"},
      {"windows configuration without OS name",
       R"({"properties": {"osProfile": {"windowsConfiguration": {"provisionVMAgent": true,
           "enableAutomaticUpdates": false, "timeZone": "UTC"}}}})",
       "{}", "operating system",
       R"({"name": "Windows", "version": "", "admin username": null, "linux configuration": null,
           "windows configuration": {"provision vm agent": true, "enable automatic updates": false,
                                     "timezone": "UTC"}})"},
      {"both configurations: Linux wins",
       R"({"properties": {"osProfile": {"linuxConfiguration": {"provisionVMAgent": false,
           "disablePasswordAuthentication": true}, "windowsConfiguration": {"timeZone": "UTC"}}}})",
       "null", "operating system",
       R"({"name": "Linux", "version": "", "admin username": null,
           "linux configuration": {"disable password authentication": true, "provision vm agent": false},
           "windows configuration": null})"},
      {"flags of another type count as absent",
       R"({"properties": {"osProfile": {"windowsConfiguration": {"provisionVMAgent": "yes",
           "enableAutomaticUpdates": 1, "timeZone": 5}}}})",
       R"({"osName": 7, "osVersion": ["x"]})", "operating system",
       R"({"name": "Windows", "version": "", "admin username": null, "linux configuration": null,
           "windows configuration": {"provision vm agent": null, "enable automatic updates": null,
                                     "timezone": null}})"},
      {"nothing at all", "{}", "{}", "operating system",
       R"({"name": "", "version": "", "admin username": null, "linux configuration": null,
           "windows configuration": null})"},
  };
  RunKeyCases(*this, cases, [&](const json& vm, const json& iv) { return Convert(vm, iv); });
}

// A member of the wrong type is treated like an absent one, and the fallback depends on the key: a
// numeric vmId gives "", a tag list gives []. A single tag whose value is not text keeps its key
// and gets an empty value, as "c" and "d" show.
TEST_F(ConversionTest, RecordFieldsFromTheVMBody) {
  const KeyCase cases[] = {
      {"no tags", "{}", "{}", "tags", "[]"},
      {"tags sorted by key, non-text value empty", R"({"tags": {"b": "2", "a": "1", "c": null, "d": 4}})", "{}",
       "tags",
       R"([{"key": "a", "value": "1"}, {"key": "b", "value": "2"}, {"key": "c", "value": ""},
           {"key": "d", "value": ""}])"},
      {"tags of another type", R"({"tags": ["a"]})", "{}", "tags", "[]"},
      {"no location", "{}", "{}", "region", "null"},
      {"no license type", R"({"properties": {}})", "{}", "license type", "null"},
      {"ultra SSD without capability level", R"({"properties": {}})", "{}", "ultra ssd enabled", "false"},
      {"ultra SSD without flag", R"({"properties": {"additionalCapabilities": {}}})", "{}", "ultra ssd enabled",
       "false"},
      {"ultra SSD off", R"({"properties": {"additionalCapabilities": {"ultraSSDEnabled": false}}})", "{}",
       "ultra ssd enabled", "false"},
      {"ultra SSD on", R"({"properties": {"additionalCapabilities": {"ultraSSDEnabled": true}}})", "{}",
       "ultra ssd enabled", "true"},
      {"correlation key carries the VM ID", R"({"properties": {"vmId": "v-1"}})", "{}", "correlation keys",
       R"([{"name": "instance id", "value": "v-1"}])"},
      {"VM ID of another type", R"({"properties": {"vmId": 12}})", "{}", "device id", R"("")"},
      {"size of another type", R"({"properties": {"hardwareProfile": {"vmSize": {}}}})", "{}", "instance type",
       R"("")"},
  };
  RunKeyCases(*this, cases, [&](const json& vm, const json& iv) { return Convert(vm, iv); });
}

// Missing texts become "N/A", except the disk's name, which becomes null. An empty imageReference
// still yields an object full of "N/A", whereas a missing OS disk makes the whole key null. Sizes
// are numbers turned into text: 30 gives "30", 1023.0 gives "1023" and -1 gives "-1", but the text
// "30" is not a number and gives "N/A".
TEST_F(ConversionTest, ImageAndOSDiskRules) {
  const KeyCase cases[] = {
      {"image without sku", R"({"properties": {"storageProfile": {"imageReference": {"publisher": "p", "offer": "o",
           "version": "v"}}}})",
       "{}", "azure image", R"({"publisher": "p", "offer": "o", "sku": "N/A", "version": "v"})"},
      {"empty image reference",
       R"({"properties": {"storageProfile": {"imageReference": {}}}})", "{}", "azure image",
       R"({"publisher": "N/A", "offer": "N/A", "sku": "N/A", "version": "N/A"})"},
      {"OS disk of 30 GB", R"({"properties": {"storageProfile": {"osDisk": {"caching": "None",
           "createOption": "Attach", "osType": "Windows", "diskSizeGB": 30,
           "managedDisk": {"storageAccountType": "StandardSSD_LRS"}}}}})",
       "{}", "os disk",
       R"({"caching": "None", "create option": "Attach", "disk size gb": "30",
           "storage account type": "StandardSSD_LRS", "name": null, "os type": "Windows"})"},
      {"unmanaged OS disk without size", R"({"properties": {"storageProfile": {"osDisk": {"caching": "None",
           "createOption": "FromImage", "osType": "Linux", "name": "d", "vhd": {"uri": "https://x/y.vhd"}}}}})",
       "{}", "os disk",
       R"({"caching": "None", "create option": "FromImage", "disk size gb": "N/A", "storage account type": "N/A",
           "name": "d", "os type": "Linux"})"},
      {"OS disk lacking its usual texts", R"({"properties": {"storageProfile": {"osDisk": {"diskSizeGB": -1,
           "managedDisk": {}}}}})",
       "{}", "os disk",
       R"({"caching": "N/A", "create option": "N/A", "disk size gb": "-1", "storage account type": "N/A",
           "name": null, "os type": "N/A"})"},
      {"size as float or text", R"({"properties": {"storageProfile": {"osDisk": {"diskSizeGB": 1023.0}}}})", "{}",
       "os disk",
       R"({"caching": "N/A", "create option": "N/A", "disk size gb": "1023", "storage account type": "N/A",
           "name": null, "os type": "N/A"})"},
      {"size as text", R"({"properties": {"storageProfile": {"osDisk": {"diskSizeGB": "30"}}}})", "{}", "os disk",
       R"({"caching": "N/A", "create option": "N/A", "disk size gb": "N/A", "storage account type": "N/A",
           "name": null, "os type": "N/A"})"},
      {"no storage profile", R"({"properties": {}})", "{}", "os disk", "null"},
      {"storage profile without OS disk", R"({"properties": {"storageProfile": {}}})", "{}", "os disk", "null"},
  };
  RunKeyCases(*this, cases, [&](const json& vm, const json& iv) { return Convert(vm, iv); });
}

// Returns what the process logs while run executes, by pointing the global log at a file for that
// time. The process ID in the file name keeps test processes running side by side from sharing one
// file.
std::string CaptureLog(const std::function<void()>& run) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("azd-conv-log-" + std::to_string(::getpid()) + ".txt")).string();
  // A file left over under this name must not pass for output of this run.
  std::filesystem::remove(path);
  // EXPECT is used because ASSERT cannot return from a function that yields a string.
  EXPECT_TRUE(SetLogOutputFile(path).ok());
  run();
  // The log goes back to standard error before the file is read and removed, so later tests do not
  // write into it.
  SetLogOutputFd(2);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  in.close();  // Windows removes no open file
  std::filesystem::remove(path);
  return text.str();
}

TEST_F(ConversionTest, MissingImageReferenceLogsOneErrorLinePerConversion) {
  // The storage profile is there but holds no imageReference, which is the condition that gets
  // logged. The name is set because the message quotes it.
  const json vm = json::parse(R"({"name": "db-2", "properties": {"storageProfile": {}}})");
  const std::string log = CaptureLog([&] {
    Convert(vm);
    Convert(vm);
  });
  const std::string line = "level=error msg=\"No image reference for Azure VM: db-2\"\n";
  // This has to stop the test on a miss: the next check adds 1 to the position found, and npos + 1
  // wraps round to 0.
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searching from one past the first hit demands a second occurrence, the one from the second
  // conversion.
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;
  // An empty reference object counts as present. Comparing with "" also shows that nothing else is
  // logged while such a body is converted.
  EXPECT_EQ(CaptureLog([&] { Convert(json::parse(R"({"properties": {"storageProfile": {"imageReference": {}}}})")); }),
            "");
}

// Statuses are read in order and sorted by the beginning of their code, case-sensitively. A later
// provisioning entry replaces both status and time: after "first" with a time comes "second"
// without one, and the result is "second" with "N/A". A later power entry without display text
// instead leaves the earlier text in place. The offset of a time is dropped, not applied:
// 04:07:09.5-05:30 stays 04:07:09, though in UTC it would be 09:37:09.
TEST_F(ConversionTest, InstanceViewRule) {
  const KeyCase cases[] = {
      {"no statuses", "{}", R"({"osName": "x"})", "provisioning state", R"({"status": "N/A", "time": "N/A"})"},
      {"no statuses: power state", "{}", "{}", "status", R"("N/A")"},
      {"later power state wins", "{}",
       R"({"statuses": [{"code": "PowerState/starting", "displayStatus": "VM starting"},
                        {"code": "PowerState/running", "displayStatus": "VM running"}]})",
       "status", R"("VM running")"},
      {"power state without display keeps the earlier one", "{}",
       R"({"statuses": [{"code": "PowerState/stopped", "displayStatus": "VM stopped"},
                        {"code": "PowerState/deallocated"}]})",
       "status", R"("VM stopped")"},
      {"the bare code PowerState counts", "{}", R"({"statuses": [{"code": "PowerState", "displayStatus": "odd"}]})",
       "status", R"("odd")"},
      {"prefix test is case-sensitive", "{}",
       R"({"statuses": [{"code": "powerstate/running", "displayStatus": "VM running"},
                        {"code": "provisioningState/succeeded", "displayStatus": "x", "time": "2024-01-01T00:00:00Z"}]})",
       "status", R"("N/A")"},
      {"lower-case provisioning code ignored", "{}",
       R"({"statuses": [{"code": "provisioningstate/succeeded", "displayStatus": "x", "time": "2024-01-01T00:00:00Z"}]})",
       "provisioning state", R"({"status": "N/A", "time": "N/A"})"},
      {"provisioning without time", "{}",
       R"({"statuses": [{"code": "ProvisioningState/updating", "displayStatus": "Updating"}]})",
       "provisioning state", R"({"status": "Updating", "time": "N/A"})"},
      {"provisioning without display text", "{}",
       R"({"statuses": [{"code": "ProvisioningState/failed/Conflict", "time": "2023-12-31T23:59:59Z"}]})",
       "provisioning state", R"({"status": "N/A", "time": "2023-12-31 23:59:59"})"},
      {"time keeps the offset it carries", "{}",
       R"({"statuses": [{"code": "ProvisioningState/succeeded", "displayStatus": "ok",
                         "time": "2024-03-05T04:07:09.5-05:30"}]})",
       "provisioning state", R"({"status": "ok", "time": "2024-03-05 04:07:09"})"},
      {"the later provisioning entry wins", "{}",
       R"({"statuses": [{"code": "ProvisioningState/succeeded", "displayStatus": "first", "time": "2020-01-01T00:00:00Z"},
                        {"code": "ProvisioningState/updating", "displayStatus": "second"}]})",
       "provisioning state", R"({"status": "second", "time": "N/A"})"},
      {"entries without code or not objects are skipped", "{}",
       R"({"statuses": [{"displayStatus": "lost"}, 5, null, {"code": 3, "displayStatus": "lost"},
                        {"code": "PowerState/running", "displayStatus": "VM running"}]})",
       "status", R"("VM running")"},
      {"statuses of another type", "{}", R"({"statuses": {"code": "PowerState/running"}})", "status", R"("N/A")"},
      {"instance view that is not an object", "{}", R"(["PowerState/running"])", "status", R"("N/A")"},
  };
  RunKeyCases(*this, cases, [&](const json& vm, const json& iv) { return Convert(vm, iv); });
}

// An invalid time gives no value at all, which the conversion cannot confuse with a formatted one.
// Valid times keep their own clock reading; the +14:00 offset changes nothing in the result.
TEST(ProvisioningTime, FormatsOnlyValidRFC3339Times) {
  // The refusals come in near pairs with accepted input: 29 February exists in 2024 but not in
  // 2023, a fraction needs at least one digit after its point, and the offset is required and
  // needs its colon. Lower-case t and z are accepted, a blank between date and time is not. Hour
  // 24 and second 60 are out of range here.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05 14:07:09"},
      {"2024-03-05T14:07:09.8051917+00:00", "2024-03-05 14:07:09"},
      {"0001-01-01t00:00:00z", "0001-01-01 00:00:00"},
      {"2024-02-29T23:59:59+14:00", "2024-02-29 23:59:59"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T14:07:60Z", std::nullopt},
      {"2024-03-05T14:07:09", std::nullopt},
      {"2024-03-05T14:07:09.Z", std::nullopt},
      {"2024-03-05 14:07:09Z", std::nullopt},
      {"2024-03-05T14:07:09+0100", std::nullopt},
      {"Tuesday", std::nullopt},
      {"", std::nullopt},
  };
  // The input is added to the message, since the expected value alone would not tell which of the
  // refused texts failed.
  for (const auto& [text, expected] : cases) EXPECT_EQ(FormatProvisioningTime(text), expected) << text;
}

// The agent's state comes from the status list inside vmAgent, not from the one of the view. Power
// codes there are ignored, a provisioning entry without display text leaves "N/A", and entries
// that are not objects are skipped. An unknown version is an empty string, while an unknown status
// is "N/A".
TEST_F(ConversionTest, VMAgentRule) {
  const KeyCase cases[] = {
      {"no agent", "{}", R"({"statuses": []})", "vm agent", R"({"status": "N/A", "version": ""})"},
      {"agent without matching statuses", "{}",
       R"({"vmAgent": {"vmAgentVersion": "Unknown", "statuses": [{"code": "PowerState/running",
           "displayStatus": "VM running"}, {"code": "ProvisioningState/Unavailable"}]}})",
       "vm agent", R"({"status": "N/A", "version": "Unknown"})"},
      {"last provisioning entry wins", "{}",
       R"({"vmAgent": {"statuses": [{"code": "ProvisioningState/succeeded", "displayStatus": "Ready"},
           {"code": "ProvisioningState/Unavailable", "displayStatus": "Not Ready"}, "junk"]}})",
       "vm agent", R"({"status": "Not Ready", "version": ""})"},
  };
  RunKeyCases(*this, cases, [&](const json& vm, const json& iv) { return Convert(vm, iv); });
}

// Returns text, because the cases below store VM bodies as text and parse them when they run. The
// default name matters: a machine without a name gets an empty DNS name, whatever its interfaces
// are.
std::string NetVM(std::initializer_list<std::string> nics, const char* name = "vm") {
  json vm = {{"name", name}, {"properties", {{"networkProfile", {{"networkInterfaces", Refs(nics)}}}}}};
  return vm.dump();
}

// References are followed in order. One that is unknown, or whose NIC has no primary
// configuration, adds no interface. The DNS name is the address of the first interface that
// remains: "N/A" if there is none, empty if that interface has no address, even when a second one
// has.
TEST_F(ConversionTest, NetworkAndDNSNameRules) {
  const std::string upperA = Nic("NIC-A");  // the reference spelt in another case
  const std::string lowerAll = "/subscriptions/s1/resourcegroups/rg/providers/microsoft.network/networkinterfaces/nic-b";
  struct NetCase {
    const char* name;
    // Owned text, unlike the pointers of KeyCase: these bodies are put together at run time, and a
    // pointer into such a temporary would dangle once the table is built.
    std::string vm;
    const char* key;
    const char* expected;
  };
  const NetCase cases[] = {
      {"missing first NIC, present second", NetVM({Nic("gone"), Nic("nic-a")}), "network",
       R"({"ip interfaces": [{"id": "/subscriptions/s1/resourceGroups/RG/providers/Microsoft.Network/networkInterfaces/nic-a/ipConfigurations/ip1",
           "address": "10.1.0.4", "mac address": "00-0D-3A-00-00-01", "loopback": false,
           "subnet address": "10.1.0.0", "public address": "40.1.2.3"}]})"},
      {"second configuration primary; network spelt in another case; IPv6 prefix",
       NetVM({Nic("nic-b")}), "network",
       R"({"ip interfaces": [{"id": "/subscriptions/s1/resourceGroups/RG/providers/Microsoft.Network/networkInterfaces/nic-b/ipConfigurations/second",
           "address": "10.2.0.6", "mac address": null, "loopback": false, "subnet address": "fd00:db8::",
           "public address": null}]})"},
      {"NIC reference in another case", NetVM({upperA}), "dns name", R"("10.1.0.4")"},
      {"whole ID in lower case", NetVM({lowerAll}), "dns name", R"("10.2.0.6")"},
      {"no primary, no configurations: no interface", NetVM({Nic("nic-noprimary"), Nic("nic-noconfigs")}),
       "network", R"({"ip interfaces": []})"},
      {"loopback, unknown network, public address N/A", NetVM({Nic("nic-loop")}), "network",
       R"({"ip interfaces": [{"id": "cfg-loop", "address": "127.0.0.1", "mac address": null, "loopback": true,
           "subnet address": "N/A", "public address": "N/A"}]})"},
      {"other loopback address, subnet without id, unknown public IP", NetVM({Nic("nic-loop2")}), "network",
       R"({"ip interfaces": [{"id": "cfg-loop2", "address": "127.0.0.2", "mac address": null, "loopback": false,
           "subnet address": "N/A", "public address": null}]})"},
      {"interfaces in reference order", NetVM({Nic("nic-loop"), Nic("nic-a")}), "dns name", R"("127.0.0.1")"},
      {"no interface: dns name N/A", NetVM({Nic("nic-noprimary")}), "dns name", R"("N/A")"},
      {"no name: dns name empty", json({{"properties", {{"networkProfile", {{"networkInterfaces", Refs({Nic("nic-a")})}}}}}}).dump(),
       "dns name", R"("")"},
      {"first interface without address: dns name empty", NetVM({Nic("nic-noaddress"), Nic("nic-a")}), "dns name",
       R"("")"},
      {"references without id or not objects", R"({"name": "v", "properties": {"networkProfile": {"networkInterfaces": [{"name": "x"}, 5, null, {"id": 7}]}}})",
       "network", R"({"ip interfaces": []})"},
      {"network profile of another type", R"({"name": "v", "properties": {"networkProfile": []}})", "dns name",
       R"("N/A")"},
  };
  for (const NetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No view is passed, so whatever the network keys show comes from the VM body and the tables
    // alone.
    const ojson doc = Convert(json::parse(c.vm));
    EXPECT_EQ(doc[c.key].dump(), ojson::parse(c.expected).dump());
  }
}

TEST_F(ConversionTest, InstanceOperations) {
  // An empty windowsConfiguration is enough to make the machine count as Windows; no OS disk type
  // or osName is given.
  const json vm = json::parse(R"({"name": "v", "properties": {"vmId": "id-9",
      "osProfile": {"windowsConfiguration": {}}}})");
  const json stopped = json::parse(R"({"statuses": [{"code": "PowerState/deallocated", "displayStatus": "VM deallocated"}]})");
  auto inst = NewAzureInstanceFromVM(vm, "rg", discovery_, stopped, "lab");
  EXPECT_EQ(inst->GetDeviceID(), "id-9");
  EXPECT_EQ(inst->GetUniqueFileName(), "id-9");
  // A deallocated machine still exists, so it must not count as terminated.
  EXPECT_FALSE(inst->IsTerminated());
  EXPECT_FALSE(inst->IsNull());
  EXPECT_TRUE(inst->IsWindows());
  EXPECT_FALSE(inst->IsLinux());
  EXPECT_TRUE(inst->GetHardware().Virtual);
  EXPECT_TRUE(inst->GetHardware().Proxied);
  // An empty body still yields an object to call; IsNull is what tells it apart from the record of
  // a real machine.
  EXPECT_TRUE(NewAzureInstanceFromVM(json::object(), "rg", discovery_, json(), "lab")->IsNull());
}

// Text that must be escaped or replaced reaches the file the same way
// whether the bytes come from the document or straight from the record.
TEST_F(ConversionTest, HostileTextIsWrittenAsTheDocumentWritesIt) {
  // The value is built in code and not parsed, because the JSON parser rejects ill-formed UTF-8.
  // It mixes control characters, quotes, a backslash, line separators and invalid byte sequences,
  // in keys as well as in values. The second network reference matches no listed NIC and adds
  // nothing.
  const json vm = {
      {"name", "web\x01<&>\xe2\x80\xa8\"\\"},
      {"tags", {{"bad\xff\xfe", "caf\xc3\xa9 \xed\xa0\x80"}, {"", ""}}},
      {"properties",
       {{"vmId", "id\t\n"},
        {"osProfile", {{"adminUsername", "\xc0\xaf"}, {"windowsConfiguration", {{"timeZone", "UTC\u2029"}}}}},
        {"networkProfile", {{"networkInterfaces", Refs({Nic("nic-a"), "not a nic"})}}}}},
  };
  // There is no assertion in sight because Convert makes it: the directly written bytes must equal
  // the marshalled document. The status code carries an unprintable character too.
  Convert(vm, {{"statuses", json::array({{{"code", "PowerState/\x7f"}}})}});
}

TEST_F(ConversionTest, BodiesOfAnyShapeNeverThrow) {
  // Each of the ten texts serves both as VM body and as instance view, which gives 100 pairs. They
  // go from values that are not objects to objects whose members have the wrong type one or more
  // levels down.
  const char* bodies[] = {
      "null", "[]", "5", "\"vm\"", "true", R"({"properties": null})", R"({"properties": "x"})",
      R"({"name": 5, "location": [], "tags": 3, "properties": {"storageProfile": 1, "osProfile": [],
          "networkProfile": {"networkInterfaces": "nic"}, "additionalCapabilities": 1}})",
      R"({"properties": {"storageProfile": {"imageReference": [], "osDisk": "x"}}})",
      R"({"properties": {"osProfile": {"linuxConfiguration": 5}, "storageProfile": {"osDisk": {"osType": 5}}}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    for (const char* view : bodies) {
      auto inst = NewAzureInstanceFromVM(json::parse(body), "", discovery_, json::parse(view), "");
      ASSERT_NE(inst, nullptr);
      // The record has 26 top-level keys whatever the input was. A key added to the document or
      // taken out of it changes this number here and in the last test.
      EXPECT_EQ(inst->ToJSON().size(), 26u);
      ExpectBytesOfTheDocument(*inst);
    }
  }
}

// The shapes leave out of an answer only what no step of the conversion
// reads: a machine and its view give the same record whole and pruned, for
// Azure's examples and for bodies that set every member the record shows.
TEST_F(ConversionTest, ShapesLeaveOutNothingTheRecordReads) {
  using azd::testing::ExampleBody;
  // Collects the bodies that are tried with each view below: pages and single machines from the
  // examples, followed by handmade ones for members the examples may not set.
  std::vector<json> vms;
  for (const char* file : {"VirtualMachines_ListAll_MaximumSet_Gen.json", "VirtualMachines_ListAll_MinimumSet_Gen.json"}) {
    const json page = ExampleBody(file);
    for (const json& vm : page["value"]) vms.push_back(vm);
  }
  for (const char* file : {"VirtualMachine_Get.json", "VirtualMachine_Create_WithSshAuthentication.json",
                           "VirtualMachine_Create_PlatformImageVmWithUnmanagedOsAndDataDisks.json"}) {
    vms.push_back(ExampleBody(file));
  }
  // Besides the members the record shows, this body has some it does not, such as patchSettings,
  // exactVersion and the disk's id. They give the pruning something to drop. The tags include a
  // number and an object, whose keys must survive, since such a tag appears with an empty value.
  vms.push_back(json::parse(R"({
    "name": "web-1", "location": "westeurope", "tags": {"team": "ops", "n": 5, "o": {"x": 1}},
    "properties": {
      "vmId": "11111111-2222-3333-4444-555555555555", "hardwareProfile": {"vmSize": "Standard_B2s"},
      "licenseType": "Windows_Server", "additionalCapabilities": {"ultraSSDEnabled": true},
      "osProfile": {"adminUsername": "azureuser", "computerName": "web-1",
                    "windowsConfiguration": {"provisionVMAgent": true, "enableAutomaticUpdates": false,
                                             "timeZone": "UTC", "patchSettings": {"patchMode": "Manual"}}},
      "storageProfile": {
        "imageReference": {"publisher": "P", "offer": "O", "sku": "S", "version": "V", "exactVersion": "1"},
        "osDisk": {"osType": "Windows", "name": "d", "caching": "None", "createOption": "Attach",
                   "diskSizeGB": 2048, "managedDisk": {"storageAccountType": "UltraSSD_LRS", "id": "x"}}},
      "networkProfile": {"networkInterfaces": [{"id": ")" + Nic("nic-b") + R"(", "properties": {"primary": true}},
                                               {"id": ")" + Nic("nic-a") + R"("}]}}})"));
  // Linux settings need a body of their own, because a record shows just one of the two
  // configurations. The size 30.0 checks that a floating-point number survives the pruning as
  // well.
  vms.push_back(json::parse(R"({"properties": {"osProfile": {"linuxConfiguration":
      {"disablePasswordAuthentication": false, "provisionVMAgent": true, "ssh": {"publicKeys": []}}},
      "storageProfile": {"osDisk": {"osType": "Linux", "diskSizeGB": 30.0}}}})"));
  // Where a member has another type than the shape expects, the pruned body must still lead to the
  // same fallbacks as the whole one.
  vms.push_back(json::parse(R"({"name": 5, "tags": 3, "properties": {"storageProfile": 1, "osProfile": [],
      "networkProfile": {"networkInterfaces": "nic"}, "additionalCapabilities": 1}})"));

  std::vector<json> views = {ExampleBody("VirtualMachine_Get_InstanceView.json"), json::object()};
  // Like the full VM body, this view carries extra members, such as disks and extensionHandlers,
  // that the result must not depend on.
  views.push_back(json::parse(R"({
    "osName": "ubuntu", "osVersion": "22.04", "computerName": "c", "disks": [{"name": "d"}],
    "vmAgent": {"vmAgentVersion": "2.9", "extensionHandlers": [{"type": "t"}],
                "statuses": [{"code": "ProvisioningState/succeeded", "displayStatus": "Ready", "level": "Info"}]},
    "statuses": [{"code": "ProvisioningState/failed", "displayStatus": "Provisioning failed",
                  "time": "2024-03-05T14:07:09+02:00", "message": "m"},
                 {"code": "PowerState/deallocated", "displayStatus": "VM deallocated"}]})"));

  for (const json& vm : vms) {
    for (const json& view : views) {
      // The shape is applied while parsing, so the value is dumped to text first and read back. A
      // conversion step that starts to read a new member needs that member in the shape too;
      // otherwise the two documents differ here.
      const auto prunedVM = ParseJSON(vm.dump(), &VirtualMachineShape());
      const auto prunedView = ParseJSON(view.dump(), &InstanceViewShape());
      ASSERT_TRUE(prunedVM && prunedView);
      const std::string whole = MarshalIndent(Convert(vm, view));
      EXPECT_EQ(MarshalIndent(Convert(*prunedVM, *prunedView)), whole) << vm.dump() << "\n" << view.dump();
    }
  }
}

// The example answers of Azure's REST specification, linked to one another:
// the VM's NIC reference names the listed NIC with its group and name in
// upper case (as real answers do), and that NIC's subnet and public IP are
// pointed at a listed virtual network and a listed public address.
TEST(RealAnswerShapes, VMWithInstanceViewAndListedNetwork) {
  using azd::testing::ExampleBody;
  NetworkTables discovery;
  json nicPage = ExampleBody("NetworkInterfaceListAll.json");
  // A reference into the page, not a copy: the IDs set through it take effect because the page is
  // dumped to text afterwards.
  json& ipConfig = nicPage["value"][0]["properties"]["ipConfigurations"][0]["properties"];
  ipConfig["subnet"]["id"] =
      "/subscriptions/subid/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks/vnet1/subnets/test-1";
  ipConfig["publicIPAddress"]["id"] =
      "/subscriptions/subid/resourceGroups/rg2/providers/Microsoft.Network/publicIPAddresses/ip01";
  auto nics = ParseNetworkInterfacePage(nicPage.dump());
  auto vnets = ParseVirtualNetworkPage(ExampleBody("VirtualNetworkListAll.json").dump());
  auto pips = ParsePublicIPAddressPage(ExampleBody("PublicIpAddressListAll.json").dump());
  // All three pages must have parsed before the loops below dereference them.
  ASSERT_TRUE(nics && vnets && pips);
  for (auto& nic : *nics) discovery.InsertNetworkInterface(std::move(nic));
  for (auto& vnet : *vnets) discovery.InsertVirtualNetworkPrefix(vnet.id, vnet.prefix);
  for (auto& pip : *pips) {
    // An address without an ID is skipped, as no NIC could refer to it.
    if (pip.id) discovery.InsertPublicAddress(*pip.id, pip.address);
  }
  json vm = ExampleBody("VirtualMachine_Get.json");
  // The listing spells these parts "rg1" and "test-nic". The lookup ignores the difference, and
  // the expected interface ID further down shows the spelling of the listing, not the one used
  // here.
  vm["properties"]["networkProfile"]["networkInterfaces"][0]["id"] =
      "/subscriptions/subid/resourceGroups/RG1/providers/Microsoft.Network/networkInterfaces/TEST-NIC";
  const json iv = ExampleBody("VirtualMachine_Get_InstanceView.json");

  // The resource group and the label come from these arguments and not from the VM body, so
  // "myResourceGroup" and "prod" reappear unchanged in the document.
  auto inst = NewAzureInstanceFromVM(vm, "myResourceGroup", discovery, iv, "prod");
  EXPECT_EQ(inst->GetUniqueFileName(), "0f47b100-583c-48e3-a4c0-aefc2c9bbcc1");
  // Values the examples do not carry show their fallbacks within an otherwise full record: the
  // licence and the time zone are null, and ultra SSD is false.
  ExpectSameDocument(inst->ToJSON(), R"j({
    "device id": "0f47b100-583c-48e3-a4c0-aefc2c9bbcc1",
    "instance id": "0f47b100-583c-48e3-a4c0-aefc2c9bbcc1",
    "cloud provider": {"name": "Microsoft Azure", "instance id": "0f47b100-583c-48e3-a4c0-aefc2c9bbcc1"},
    "computer name": "myVM",
    "device type": "Cloud",
    "credentials label": "prod",
    "data source": "Microsoft Azure",
    "instance type": "Standard_DS3_v2",
    "correlation keys": [{"name": "instance id", "value": "0f47b100-583c-48e3-a4c0-aefc2c9bbcc1"}],
    "region": "West US",
    "operating system": {"name": "Windows (Windows Server 2016 Datacenter)",
                         "version": "Microsoft Windows NT 10.0.14393.0", "admin username": "admin",
                         "linux configuration": null,
                         "windows configuration": {"provision vm agent": true, "enable automatic updates": false,
                                                   "timezone": null}},
    "tags": [{"key": "myTag1", "value": "tagValue1"}],
    "provisioning state": {"status": "Provisioning succeeded", "time": "2019-10-14 21:30:12"},
    "azure image": {"publisher": "MicrosoftWindowsServer", "offer": "WindowsServer", "sku": "2016-Datacenter",
                    "version": "latest"},
    "current user": {"name": "N/A"},
    "logged on users": [],
    "license type": null,
    "ultra ssd enabled": false,
    "os disk": {"caching": "ReadWrite", "create option": "FromImage", "disk size gb": "30",
                "storage account type": "Premium_LRS", "name": "myOsDisk", "os type": "Windows"},
    "resource group": "myResourceGroup",
    "network": {"ip interfaces": [{
        "id": "/subscriptions/subid/resourceGroups/rg1/providers/Microsoft.Network/networkInterfaces/test-nic/ipConfigurations/ipconfig1",
        "address": "172.20.2.4", "mac address": "00-0D-3A-1B-C7-21", "loopback": false,
        "subnet address": "10.0.0.0", "public address": "40.85.154.247"}]},
    "dns name": "172.20.2.4",
    "hardware": {"virtual": true, "proxied": true},
    "bios": "N/A",
    "status": "VM running",
    "vm agent": {"status": "Ready", "version": "2.7.41491.949"}
  })j");
}

// Generated examples with odd bodies (one holds only "location", others
// strings of "aaaa") and other real shapes: every VM converts.
TEST(RealAnswerShapes, EveryExampleVMConverts) {
  using azd::testing::ExampleBody;
  // The tables stay empty, so the network references of these machines resolve to nothing; the
  // conversion must cope with that.
  NetworkTables discovery;
  std::vector<json> vms;
  for (const char* file : {"VirtualMachines_ListAll_MaximumSet_Gen.json", "VirtualMachines_ListAll_MinimumSet_Gen.json"}) {
    const json page = ExampleBody(file);
    for (const json& vm : page["value"]) vms.push_back(vm);
  }
  vms.push_back(ExampleBody("VirtualMachine_Create_WithSshAuthentication.json"));
  vms.push_back(ExampleBody("VirtualMachine_Create_PlatformImageVmWithUnmanagedOsAndDataDisks.json"));
  // The checks below pick machines by position. Four come from the two pages and two from the
  // single files; if an example changed in number, the indexes would point at other machines or
  // past the end.
  ASSERT_EQ(vms.size(), 6u);
  std::vector<std::string> names;
  for (const json& vm : vms) {
    const ojson doc = NewAzureInstanceFromVM(vm, "rg", discovery, json(), "L")->ToJSON();
    EXPECT_EQ(doc.size(), 26u);
    // System name and disk are joined by a bar, so one string per machine covers both. A machine
    // with neither gives an empty name, the bar and "null".
    names.push_back(doc["operating system"]["name"].get<std::string>() + "|" + doc["os disk"].dump());
  }
  // The generated body carries both configurations: Linux wins.
  EXPECT_EQ(names[0].substr(0, names[0].find('|')), "Linux");
  EXPECT_EQ(names[2], "|null");  // only "location"
  EXPECT_EQ(names[4].substr(0, names[4].find('|')), "Linux");
  // Unmanaged disk: no storage account type.
  EXPECT_NE(names[5].find(R"("storage account type":"N/A")"), std::string::npos) << names[5];
}

}  // namespace
}  // namespace azd
