/*
 * Stores and finds the discovery's network data by resource ID, and defines the packed bytes in
 * which a network interface is held. An insert packs everything but the interface's ID, which is
 * the table key, and a lookup rebuilds the record from the key and the bytes. Other IDs are stored
 * relative to that key, so packing and unpacking must use the same spelling of it. The page
 * parsers here run a ListingPageReader over a whole body and return records ready to be inserted.
 */
#include "azure-plugin/discovery/network_tables.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "azure-plugin/discovery/json_fields.h"
#include "common/json_parse.h"
#include "common/text_format.h"

namespace azd {
namespace {

using nlohmann::json;

// Values left absent here become clear flag bits when the interface is packed, and so take no
// further space.
NicIPConfiguration ParseIPConfiguration(const json& config) {
  NicIPConfiguration out;
  out.id = TextAt(config, {"id"});
  out.primary = FlagAt(config, {"properties", "primary"}).value_or(false);
  out.privateIPAddress = TextAt(config, {"properties", "privateIPAddress"});
  out.subnetID = TextAt(config, {"properties", "subnet", "id"});
  out.publicIPAddressID = TextAt(config, {"properties", "publicIPAddress", "id"});
  return out;
}

// The packed form of a network interface. A string is its length and its
// bytes; an ID, the length of its start shared with the interface's ID, then
// the rest as a string. Lengths are unsigned LEB128. A configuration begins
// with one byte of flags saying which of its values are present.
enum ConfigFlags : uint8_t {
  // Each flag is its own bit, so they combine: a primary configuration with an ID and a private
  // address has 1 + 2 + 4 = 7. kPrimary is itself the value; each of the others announces a value
  // that follows the byte.
  kPrimary = 1,
  kHasID = 2,
  kHasPrivateAddress = 4,
  kHasSubnet = 8,
  kHasPublicAddress = 16,
};

// The low seven bits go first, and a set high bit says that another byte follows. For 300, the
// first byte is 0x80 | 0x2c = 0xac and the remainder is 2, giving ac 02. Lengths below 128 take
// one byte.
void PutLength(std::string& out, size_t n) {
  while (n >= 0x80) {
    out += static_cast<char>(0x80 | (n & 0x7f));
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// With the length in front, the text needs no terminator and may hold any byte. An empty text is a
// single zero byte.
void PutText(std::string& out, std::string_view text) {
  PutLength(out, text.size());
  out += text;
}

// The comparison is by exact byte and stops at the end of the shorter ID. With base "/s/a/nic1"
// and id "/s/a/net", the shared start "/s/a/n" is 6 bytes long, so 6 is written, then 2 and "et".
// IDs with nothing in common are written whole after a zero.
void PutID(std::string& out, std::string_view base, std::string_view id) {
  const size_t shared = static_cast<size_t>(std::mismatch(base.begin(), base.end(), id.begin(), id.end()).first -
                                            base.begin());
  PutLength(out, shared);
  PutText(out, id.substr(shared));
}

// Reads what the Put functions wrote; any read past the end or a length that
// does not fit fails the whole unpacking.
class Unpacker {
 public:
  // Keeps a view, so the packed bytes must outlive the unpacker. A failure is never reset, which
  // lets a caller make several reads and check ok() once before using the values.
  explicit Unpacker(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  bool done() const { return rest_.empty(); }

  // Undoes PutLength: ac 02 gives 0x2c + (2 << 7) = 300. At most ten bytes are read; running out
  // of input, or a tenth byte that still asks for more, is a failure. After an earlier failure it
  // reads nothing and returns 0.
  size_t Length() {
    size_t n = 0;
    for (int shift = 0; ok_ && shift < 64; shift += 7) {
      if (rest_.empty()) break;
      const auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      // The cast comes before the shift because later shifts, from 35 on, exceed the width of an
      // int.
      n |= static_cast<size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return n;
    }
    ok_ = false;
    return 0;
  }
  uint8_t Byte() {
    if (rest_.empty()) {
      ok_ = false;
      return 0;
    }
    const auto byte = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }
  std::string Text() {
    const size_t n = Length();
    // Checked by hand because substr would quietly shorten a text that runs past the end, and
    // remove_prefix must not go beyond the view.
    if (!ok_ || n > rest_.size()) {
      ok_ = false;
      return {};
    }
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }
  // base must be the string that PutID was given. A shared length beyond its end is refused, since
  // substr would otherwise just return less. If the rest fails to read, the shared start is still
  // returned, so the result counts only while ok() holds.
  std::string ID(std::string_view base) {
    const size_t shared = Length();
    if (!ok_ || shared > base.size()) {
      ok_ = false;
      return {};
    }
    return std::string(base.substr(0, shared)) + Text();
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// A page given as bytes, read like a page from Resource Manager.
template <class Entry>
Result<std::vector<Entry>> ParsePage(std::string_view body, std::string_view listing,
                                     typename ListingPageReader<Entry>::Parse parse) {
  // The visitor captures this object's address, so it has to stay in place until Finish has been
  // called.
  ListingPageReader<Entry> reader(listing, parse);
  const arm::ListPageRead read = arm::ReadListPage(body, reader.Visitor());
  if (!read.ok) {
    std::string problem = "is not JSON";
    if (read.fault == arm::ListPageFault::NotObject) problem = "is not a JSON object";
    if (read.fault == arm::ListPageFault::TooDeep) problem = "is " + TooDeepText();
    return reader.Finish(Fail(Sprintf("malformed %v page: the body %v", listing, problem)));
  }
  return reader.Finish(read.value);
}

}  // namespace

// A page with neither problem gives an empty Status, which includes one whose "value" is absent or
// null.
Status MalformedListingPage(std::string_view listing, arm::ListPageLayout::Value value, bool nonObjectEntry) {
  if (value == arm::ListPageLayout::Value::Other) {
    return Error(Sprintf("malformed %v page: \"value\" is not an array", listing), ErrorCode::Remote);
  }
  if (nonObjectEntry) {
    return Error(Sprintf("malformed %v page: an entry of \"value\" is not an object", listing), ErrorCode::Remote);
  }
  return std::nullopt;
}

std::optional<NetworkInterfaceRecord> ParseNetworkInterface(const json& nic) {
  auto id = TextAt(nic, {"id"});
  if (!id) return std::nullopt;
  NetworkInterfaceRecord out;
  out.id = std::move(*id);
  out.macAddress = TextAt(nic, {"properties", "macAddress"});
  if (const json* configs = FieldAt(nic, {"properties", "ipConfigurations"}); configs && configs->is_array()) {
    // Counts the elements that are not objects too, so it is an upper limit on what is kept.
    out.ipConfigurations.reserve(configs->size());
    for (const json& config : *configs) {
      if (config.is_object()) out.ipConfigurations.push_back(ParseIPConfiguration(config));
    }
  }
  return out;
}

// An entry needs both halves, the ID as key and a prefix as value; lacking either, it is dropped.
std::optional<VirtualNetworkEntry> ParseVirtualNetwork(const json& vnet) {
  auto id = TextAt(vnet, {"id"});
  if (!id) return std::nullopt;
  const json* prefixes = FieldAt(vnet, {"properties", "addressSpace", "addressPrefixes"});
  if (!prefixes || !prefixes->is_array()) return std::nullopt;
  for (const json& prefix : *prefixes) {
    if (prefix.is_string() && !prefix.get_ref<const std::string&>().empty()) {
      return VirtualNetworkEntry{std::move(*id), prefix.get<std::string>()};
    }
  }
  return std::nullopt;
}

// The ID may stay absent, but the address is always filled, so a public IP without one can still
// be told from an unknown ID.
std::optional<PublicAddressEntry> ParsePublicIPAddress(const json& address) {
  return PublicAddressEntry{TextAt(address, {"id"}), TextAt(address, {"properties", "ipAddress"}).value_or("N/A")};
}

Result<std::vector<NetworkInterfaceRecord>> ParseNetworkInterfacePage(std::string_view body) {
  return ParsePage<NetworkInterfaceRecord>(body, "Network Interfaces", ParseNetworkInterface);
}

Result<std::vector<VirtualNetworkEntry>> ParseVirtualNetworkPage(std::string_view body) {
  return ParsePage<VirtualNetworkEntry>(body, "VNETs", ParseVirtualNetwork);
}

Result<std::vector<PublicAddressEntry>> ParsePublicIPAddressPage(std::string_view body) {
  return ParsePage<PublicAddressEntry>(body, "Public IP Addresses", ParsePublicIPAddress);
}

// The layout is a byte for the presence of a MAC address, that address if present, the number of
// configurations, then each of them. An interface with neither address nor configurations packs to
// two zero bytes. UnpackNetworkInterface reads in the same order, so the two must change together.
std::string PackNetworkInterface(const NetworkInterfaceRecord& nic) {
  std::string out;
  out += static_cast<char>(nic.macAddress.has_value());
  if (nic.macAddress) PutText(out, *nic.macAddress);
  PutLength(out, nic.ipConfigurations.size());
  for (const NicIPConfiguration& config : nic.ipConfigurations) {
    uint8_t flags = 0;
    if (config.primary) flags |= kPrimary;
    if (config.id) flags |= kHasID;
    if (config.privateIPAddress) flags |= kHasPrivateAddress;
    if (config.subnetID) flags |= kHasSubnet;
    if (config.publicIPAddressID) flags |= kHasPublicAddress;
    // The flags go before the values, as the reader learns from them which values to expect.
    out += static_cast<char>(flags);
    if (config.id) PutID(out, nic.id, *config.id);
    if (config.privateIPAddress) PutText(out, *config.privateIPAddress);
    if (config.subnetID) PutID(out, nic.id, *config.subnetID);
    if (config.publicIPAddressID) PutID(out, nic.id, *config.publicIPAddressID);
  }
  return out;
}

// id must be spelt as it was when the record was packed, because the shared starts of the other
// IDs are copied from it. Truncated bytes or bytes left over give nullopt rather than a partial
// record.
std::optional<NetworkInterfaceRecord> UnpackNetworkInterface(std::string_view id, std::string_view packed) {
  Unpacker in(packed);
  NetworkInterfaceRecord nic;
  nic.id = std::string(id);
  if (in.Byte()) nic.macAddress = in.Text();
  const size_t count = in.Length();
  // Each configuration takes at least its byte of flags.
  if (!in.ok() || count > packed.size()) return std::nullopt;
  // The check above limits this reservation to the number of packed bytes, whatever count was
  // read.
  nic.ipConfigurations.reserve(count);
  for (size_t i = 0; i < count && in.ok(); ++i) {
    NicIPConfiguration& config = nic.ipConfigurations.emplace_back();
    const uint8_t flags = in.Byte();
    config.primary = flags & kPrimary;
    if (flags & kHasID) config.id = in.ID(id);
    if (flags & kHasPrivateAddress) config.privateIPAddress = in.Text();
    if (flags & kHasSubnet) config.subnetID = in.ID(id);
    if (flags & kHasPublicAddress) config.publicIPAddressID = in.ID(id);
  }
  // Requiring an empty remainder catches bytes that decode without error but do not end where the
  // record does.
  if (!in.ok() || !in.done()) return std::nullopt;
  return nic;
}

// The same nic.id serves as the key and as the base of the packed IDs, which is what lets a lookup
// rebuild them.
void NetworkTables::InsertNetworkInterface(const NetworkInterfaceRecord& nic) {
  networkInterfaces_.Insert(nic.id, PackNetworkInterface(nic));
}

void NetworkTables::InsertVirtualNetworkPrefix(std::string_view vnetID, std::string_view prefix) {
  subnetMap_.Insert(vnetID, prefix);
}

void NetworkTables::InsertPublicAddress(std::string_view publicIPID, std::string_view address) {
  publicAddressMap_.Insert(publicIPID, address);
}

std::optional<NetworkInterfaceRecord> NetworkTables::LookupNetworkInterface(std::string_view nicID) const {
  auto found = networkInterfaces_.Lookup(nicID);
  if (!found) return std::nullopt;
  // Uses the stored key rather than nicID: after a case-insensitive match the two may differ in
  // case, and the packed IDs were cut against the stored one. The returned record therefore
  // carries the stored spelling.
  return UnpackNetworkInterface(found->key, found->value);
}

// nullopt means that the ID is not in the table; a listed public IP without an address gives "N/A"
// instead.
std::optional<std::string> NetworkTables::LookupPublicAddress(std::string_view publicIPID) const {
  auto found = publicAddressMap_.Lookup(publicIPID);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

std::optional<std::string> NetworkTables::LookupSubnetPrefix(std::string_view subnetID) const {
  static constexpr std::string_view kSegment = "/subnets/";
  // The segment is sought in the folded copy but the original is cut, which relies on folding
  // leaving every byte at its position. For "/x/virtualNetworks/v1/Subnets/s1" the key becomes
  // "/x/virtualNetworks/v1", still in the caller's case, so the exact match can be tried first.
  const size_t at = FoldResourceID(subnetID).rfind(kSegment);
  auto found = subnetMap_.Lookup(at == std::string::npos ? subnetID : subnetID.substr(0, at));
  if (!found) return std::nullopt;
  return std::move(found->value);
}

std::optional<NetworkInterfaceRecord> NetworkTables::ExactNetworkInterface(std::string_view nicID) const {
  auto packed = networkInterfaces_.Get(nicID);
  if (!packed) return std::nullopt;
  // An exact hit means that nicID equals the stored key, so it can serve as the base itself.
  return UnpackNetworkInterface(nicID, *packed);
}

// Unlike LookupSubnetPrefix, this cuts nothing from the ID, so it expects the virtual network's
// own.
std::optional<std::string> NetworkTables::ExactVirtualNetworkPrefix(std::string_view vnetID) const {
  return subnetMap_.Get(vnetID);
}

std::optional<std::string> NetworkTables::ExactPublicAddress(std::string_view publicIPID) const {
  return publicAddressMap_.Get(publicIPID);
}

}  // namespace azd
