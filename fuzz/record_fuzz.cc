// libFuzzer target: the listing parsers and the device record conversion on
// arbitrary JSON. The input is one JSON document; when it is an object, its
// members "nics", "vnets" and "pips" are fed to the three listing parsers and
// fill the lookup tables, and "vm" and "iv" are converted. The whole document
// also goes through every parser and serves as VM and as instance view, so
// that any shape reaches every reader. Nothing may crash, throw or trip a
// sanitizer; every conversion must give a document with all 26 keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "azure-plugin/discovery/azure_discovery.h"
#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/network_tables.h"
#include "common/json_writer.h"
#include "common/log.h"

namespace {

using nlohmann::json;

const json& Member(const json& doc, const char* key) {
  static const json kNull;
  if (!doc.is_object()) return kNull;
  auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

void Fill(azd::AzureDiscovery& discovery, const json& nics, const json& vnets, const json& pips) {
  if (auto parsed = azd::ParseNetworkInterfacePage(nics)) {
    for (auto& nic : *parsed) azd::InsertNetworkInterface(discovery, std::move(nic));
  }
  if (auto parsed = azd::ParseVirtualNetworkPage(vnets)) {
    for (auto& vnet : *parsed) azd::InsertVirtualNetworkPrefix(discovery, vnet.id, vnet.prefix);
  }
  if (auto parsed = azd::ParsePublicIPAddressPage(pips)) {
    for (auto& pip : *parsed) {
      if (pip.id) azd::InsertPublicAddress(discovery, *pip.id, pip.address);
    }
  }
}

void Convert(const azd::AzureDiscovery& discovery, const json& vm, const json& iv) {
  auto inst = azd::NewAzureInstanceFromVM(vm, "rg", discovery, iv, "label");
  const auto doc = inst->ToJSON();
  if (doc.size() != 26) std::abort();
  const std::string text = azd::MarshalIndent(doc);
  if (text.empty() || inst->GetUniqueFileName() != inst->GetDeviceID()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The image rule's error line would flood the output.
  (void)azd::SetLogOutputFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json doc = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  azd::AzureDiscovery discovery("", "");
  Fill(discovery, doc, doc, doc);
  Fill(discovery, Member(doc, "nics"), Member(doc, "vnets"), Member(doc, "pips"));
  Convert(discovery, Member(doc, "vm"), Member(doc, "iv"));
  Convert(discovery, doc, doc);
  return 0;
}
