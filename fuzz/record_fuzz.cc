// libFuzzer target: lenient decoding, the list-page reader, the listing
// parsers and the device record conversion on arbitrary bytes.
//
// The input is repaired as every answer is (RepairJSONText), then:
//  - the repair must give valid UTF-8 and must not change the document of
//    any input that a strict parser already accepts;
//  - the list-page reader must accept exactly what the document parser
//    accepts, and give the same entries, "value" form and nextLink as the
//    document of the page;
//  - the three listing parsers read the page and fill the lookup tables,
//    which give back each network interface as it went in; a
//    document's members "nics", "vnets" and "pips" fill them too, and "vm"
//    and "iv" are converted, as is the whole document, and each record
//    held packed reads back byte for byte.
// Nothing may crash, throw or trip a sanitizer; every conversion must give a
// document with all 26 keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/list_page.h"
#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/network_listings.h"
#include "azure-plugin/discovery/network_tables.h"
#include "base/json_parse.h"
#include "base/json_quick_parse.h"
#include "base/json_writer.h"
#include "base/lenient_json.h"
#include "base/utf8.h"
#include "log/log.h"
#include "records/compact_instance.h"

namespace {

using nlohmann::json;

const json& Member(const json& doc, const char* key) {
  static const json kNull;
  if (!doc.is_object()) return kNull;
  auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const azd::DecodedRune rune = azd::DecodeRune(s.substr(i));
    if (!rune.valid) return false;
    i += static_cast<size_t>(rune.width);
  }
  return true;
}

// The page reader against the document parser.
void CompareWithDocument(const std::string& text) {
  std::vector<json> entries;
  const azd::arm::ListPageRead read = azd::arm::ReadListPage(text, [&](json& entry) { entries.push_back(entry); });
  // An entry nested deeper than the reader's bound is refused on purpose.
  if (!read.ok && read.fault == azd::arm::ListPageFault::TooDeep) return;
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    Check(!read.ok && read.fault == azd::arm::ListPageFault::NotJSON);
    return;
  }
  if (!doc.is_object()) {
    Check(!read.ok && read.fault == azd::arm::ListPageFault::NotObject);
    return;
  }
  Check(read.ok);
  const json& value = Member(doc, "value");
  using Value = azd::arm::ListPageLayout::Value;
  if (value.is_array()) {
    Check(read.value == Value::Array && entries == value.get<std::vector<json>>());
  } else {
    Check(read.value == (value.is_null() ? Value::Absent : Value::Other) && entries.empty());
  }
  const json& link = Member(doc, "nextLink");
  Check(read.nextLink == (link.is_string() ? link.get<std::string>() : std::string()));
}

void Fill(azd::NetworkTables& tables, const std::string& nics, const std::string& vnets, const std::string& pips) {
  if (auto parsed = azd::ParseNetworkInterfacePage(nics)) {
    for (const auto& nic : *parsed) {
      tables.InsertNetworkInterface(nic);
      Check(tables.ExactNetworkInterface(nic.id) == nic);
    }
  }
  if (auto parsed = azd::ParseVirtualNetworkPage(vnets)) {
    for (auto& vnet : *parsed) tables.InsertVirtualNetworkPrefix(vnet.id, vnet.prefix);
  }
  if (auto parsed = azd::ParsePublicIPAddressPage(pips)) {
    for (auto& pip : *parsed) {
      if (pip.id) tables.InsertPublicAddress(*pip.id, pip.address);
    }
  }
}

void Convert(const azd::NetworkTables& tables, const json& vm, const json& iv) {
  auto inst = azd::NewAzureInstanceFromVM(vm, "rg", tables, iv, "label");
  const auto doc = inst->ToJSON();
  Check(doc.size() == 26);
  const std::string text = azd::MarshalIndent(doc);
  Check(!text.empty() && inst->GetUniqueFileName() == inst->GetDeviceID());
  // The file's bytes, written without the document, are the document's.
  Check(inst->Document() == text);
  // Held packed, against the first record of the run or against itself.
  static azd::RecordPacker runPacker;
  azd::RecordPacker ownPacker;
  Check(runPacker.Pack(*inst)->Document() == inst->Document());
  Check(ownPacker.Pack(*inst)->Document() == inst->Document());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The image rule's error line would flood the output.
  (void)azd::SetLogOutputFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const json original = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The quick parser takes only what nlohmann's parser reads the same way.
  if (const auto quick = azd::QuickParseJSON(text, azd::kMaxJSONDepth)) {
    Check(!original.is_discarded() && *quick == original && quick->dump() == original.dump());
  }
  azd::RepairJSONText(text);
  Check(ValidUTF8(text));
  // What a strict parser accepts reads the same after the repair (which may
  // still change bytes after a NUL, where the parser stops reading).
  if (!original.is_discarded()) Check(json::parse(text, nullptr, /*allow_exceptions=*/false) == original);

  CompareWithDocument(text);

  azd::NetworkTables tables;
  Fill(tables, text, text, text);
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  Fill(tables, Member(doc, "nics").dump(), Member(doc, "vnets").dump(), Member(doc, "pips").dump());
  Convert(tables, Member(doc, "vm"), Member(doc, "iv"));
  Convert(tables, doc, doc);
  return 0;
}
