// Converting and serialising the VMs of a large subscription: 10,000 VMs, each
// with one NIC in the lookup tables, a public IP and a virtual network. One
// iteration converts every VM and writes every document's bytes. The held
// benchmarks measure what a discovery's records cost while they wait to be
// written: heap bytes per record, as the record itself and in compact form.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/network_listings.h"
#include "azure-plugin/discovery/network_tables.h"
#include "base/json_parse.h"
#include "base/json_writer.h"
#include "log/log.h"
#include "records/compact_instance.h"

namespace azd {
namespace {

using nlohmann::json;

// Builds synthetic Azure answers from an index and times three stages on them: parsing the JSON
// text, converting it to records, and writing the documents. MakeVM and FillTables derive their
// IDs from the same index, so a VM's NIC, public IP and virtual network are found in the tables;
// change one ID scheme and the other must follow. Tables are filled before the timed loops start.
// The held benchmarks share HeldRecords, which reads the heap before and after a pass.
constexpr int kVMs = 10000;

// Spreads the VMs over 50 groups, so VMs 7, 57 and 107 all land in rg-7, with 200 VMs in each
// group.
std::string Group(int i) { return "/subscriptions/sub/resourceGroups/rg-" + std::to_string(i % 50); }

// nlohmann reads a brace list of string-keyed pairs as an object, so json::array marks the
// interface list as an array explicitly. The vmId is padded to twelve digits: 42 becomes ten zeros
// followed by 42.
json MakeVM(int i) {
  const std::string n = std::to_string(i);
  return {
      {"name", "vm-" + n},
      {"id", Group(i) + "/providers/Microsoft.Compute/virtualMachines/vm-" + n},
      {"location", "westeurope"},
      {"tags", {{"env", "prod"}, {"owner", "team-" + std::to_string(i % 7)}}},
      {"properties",
       {{"vmId", "00000000-0000-0000-0000-" + std::string(12 - n.size(), '0') + n},
        {"hardwareProfile", {{"vmSize", "Standard_D2s_v3"}}},
        {"storageProfile",
         {{"imageReference",
           {{"publisher", "Canonical"}, {"offer", "0001-com-ubuntu-server-jammy"}, {"sku", "22_04-lts"},
            {"version", "latest"}}},
          {"osDisk",
           {{"osType", "Linux"},
            {"name", "vm-" + n + "_OsDisk"},
            {"caching", "ReadWrite"},
            {"createOption", "FromImage"},
            {"diskSizeGB", 30},
            {"managedDisk", {{"storageAccountType", "Premium_LRS"}}}}}}},
        {"osProfile",
         {{"computerName", "vm-" + n},
          {"adminUsername", "azureuser"},
          {"linuxConfiguration", {{"disablePasswordAuthentication", true}, {"provisionVMAgent", true}}}}},
        // Upper-case group, as Azure sometimes writes it: the case-insensitive path.
        {"networkProfile",
         {{"networkInterfaces",
           json::array({{{"id", "/subscriptions/sub/resourceGroups/RG-" + std::to_string(i % 50) +
                                    "/providers/Microsoft.Network/networkInterfaces/nic-" + n}}})}}},
        {"provisioningState", "Succeeded"}}},
  };
}

// One view stands in for all VMs, so its content adds no variation between records.
json MakeInstanceView() {
  return json::parse(R"({
    "computerName": "vm", "osName": "ubuntu", "osVersion": "22.04",
    "vmAgent": {"vmAgentVersion": "2.9.1.1", "statuses": [{"code": "ProvisioningState/succeeded",
      "level": "Info", "displayStatus": "Ready", "time": "2024-03-05T14:07:09+00:00"}]},
    "statuses": [{"code": "ProvisioningState/succeeded", "level": "Info", "displayStatus": "Provisioning succeeded",
                  "time": "2024-03-05T14:07:09.8051917+00:00"},
                 {"code": "PowerState/running", "level": "Info", "displayStatus": "VM running"}]})");
}

void FillTables(NetworkTables& d) {
  // The NIC IDs here use the lower-case group while MakeVM writes RG-, so the two match only when
  // case is ignored.
  for (int i = 0; i < kVMs; ++i) {
    const std::string n = std::to_string(i);
    const std::string net = Group(i) + "/providers/Microsoft.Network";
    // The private address splits the index by 250 to keep both octets in range: VM 777 gets
    // 10.0.3.27. With 10,000 VMs the third octet ends at 39.
    const json nic = {
        {"id", net + "/networkInterfaces/nic-" + n},
        {"properties",
         {{"macAddress", "00-0D-3A-00-00-00"},
          {"ipConfigurations",
           json::array({{{"id", net + "/networkInterfaces/nic-" + n + "/ipConfigurations/ipconfig1"},
                         {"properties",
                          {{"primary", true},
                           {"privateIPAddress", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                           {"subnet", {{"id", net + "/virtualNetworks/vnet-" + std::to_string(i % 50) +
                                                  "/subnets/default"}}},
                           {"publicIPAddress", {{"id", net + "/publicIPAddresses/pip-" + n}}}}}}})}}}};
    d.InsertNetworkInterface(*ParseNetworkInterface(nic));
    // The key is unique per VM, but 250 consecutive VMs share one address value: 0 to 249 all get
    // 20.1.0.1.
    d.InsertPublicAddress(net + "/publicIPAddresses/pip-" + n, "20.1." + std::to_string(i / 250) + ".1");
    // Fifty networks are enough because group and network number both come from i % 50: VM 57
    // refers to vnet-7 in rg-7, inserted at i = 7.
    if (i < 50) d.InsertVirtualNetworkPrefix(net + "/virtualNetworks/vnet-" + n, "10.0.0.0/16");
  }
}

void BM_ConvertAndSerialise10000VMs(benchmark::State& state) {
  SetLogLevel(LogLevel::Error);
  NetworkTables discovery;
  FillTables(discovery);
  std::vector<json> vms;
  vms.reserve(kVMs);
  for (int i = 0; i < kVMs; ++i) vms.push_back(MakeVM(i));
  const json view = MakeInstanceView();
  size_t bytes = 0;
  for (auto _ : state) {
    // Restarted in each iteration, so doc_bytes is the mean document size of one pass, however
    // many iterations run.
    bytes = 0;
    for (const json& vm : vms) {
      auto inst = NewAzureInstanceFromVM(vm, "rg", discovery, view, "label");
      std::string text = *inst->Document();
      bytes += text.size();
      // Keeps the compiler from discarding the text as unused.
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.counters["VMs"] = kVMs;
  state.counters["doc_bytes"] = static_cast<double>(bytes) / kVMs;
  // Counts VMs as items, so the reported rate is VMs per second.
  state.SetItemsProcessed(state.iterations() * kVMs);
}
BENCHMARK(BM_ConvertAndSerialise10000VMs)->Unit(benchmark::kMillisecond);

// Same setup as the benchmark above without Document(), so the difference between the two
// approximates the cost of serialising.
void BM_ConvertOnly10000VMs(benchmark::State& state) {
  SetLogLevel(LogLevel::Error);
  NetworkTables discovery;
  FillTables(discovery);
  std::vector<json> vms;
  vms.reserve(kVMs);
  for (int i = 0; i < kVMs; ++i) vms.push_back(MakeVM(i));
  const json view = MakeInstanceView();
  for (auto _ : state) {
    // The returned record is a temporary, so releasing it is part of the measured time.
    for (const json& vm : vms) benchmark::DoNotOptimize(NewAzureInstanceFromVM(vm, "rg", discovery, view, "label"));
  }
  state.SetItemsProcessed(state.iterations() * kVMs);
}
BENCHMARK(BM_ConvertOnly10000VMs)->Unit(benchmark::kMillisecond);

// Parsing what the conversion reads, as received: every VM of a list page and
// its instance view, one document each, as the machine feed parses them.
void BM_ParseAnswers10000VMs(benchmark::State& state) {
  std::vector<std::string> texts;
  // Two texts per VM, its own and the shared view, so a pass parses 20,000 documents.
  texts.reserve(2 * kVMs);
  const std::string view = MakeInstanceView().dump();
  for (int i = 0; i < kVMs; ++i) {
    texts.push_back(MakeVM(i).dump());
    texts.push_back(view);
  }
  for (auto _ : state) {
    for (const std::string& text : texts) benchmark::DoNotOptimize(ParseJSON(text));
  }
  // Items are VMs, not documents: one item covers two parses.
  state.SetItemsProcessed(state.iterations() * kVMs);
}
BENCHMARK(BM_ParseAnswers10000VMs)->Unit(benchmark::kMillisecond);

// glibc's count of bytes in allocated blocks; blocks obtained by mmap are reported in another
// field and are not included here.
size_t HeapInUse() { return mallinfo2().uordblks; }

// Holds every record of the subscription, made by hold from the converted
// record, as a discovery does until the files are written.
template <class Hold>
void HeldRecords(benchmark::State& state, Hold hold) {
  SetLogLevel(LogLevel::Error);
  NetworkTables discovery;
  FillTables(discovery);
  const json view = MakeInstanceView();
  double perRecord = 0;
  for (auto _ : state) {
    std::vector<InstancePtr> records;
    // Reserved before the first heap reading, so the vector's own array is not charged to the
    // records.
    records.reserve(kVMs);
    const size_t before = HeapInUse();
    for (int i = 0; i < kVMs; ++i) {
      // Built and destroyed within each turn, so the source JSON is gone by the second reading.
      // Its construction is timed, unlike in the conversion benchmarks, so their times are not
      // directly comparable.
      const json vm = MakeVM(i);
      // The converted record is a temporary: unless hold's result shares it, it is released at the
      // end of this statement and only the held form is counted.
      records.push_back(hold(NewAzureInstanceFromVM(vm, "rg", discovery, view, "label")));
    }
    // Read while records is still alive; the last iteration's value is the one reported.
    perRecord = static_cast<double>(HeapInUse() - before) / kVMs;
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["held_bytes_per_record"] = perRecord;
  state.SetItemsProcessed(state.iterations() * kVMs);
}

void BM_HeldAsRecord10000VMs(benchmark::State& state) {
  // Returns the same object under its base pointer type, so the full record stays on the heap.
  HeldRecords(state, [](std::shared_ptr<AzureInstance> record) -> InstancePtr { return record; });
}
BENCHMARK(BM_HeldAsRecord10000VMs)->Unit(benchmark::kMillisecond);

void BM_HeldCompact10000VMs(benchmark::State& state) {
  // One packer serves all iterations and outlives the records made in HeldRecords; the lambda may
  // capture it by reference because HeldRecords returns before it is destroyed.
  RecordPacker packer;
  HeldRecords(state, [&packer](const std::shared_ptr<AzureInstance>& record) { return packer.Pack(*record); });
}
BENCHMARK(BM_HeldCompact10000VMs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace azd

// Expands to main, so it must stand outside the namespaces.
BENCHMARK_MAIN();
