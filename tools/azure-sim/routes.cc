/*
 * Turns a request path into an operation plus the values in the path, and finds table rows by
 * operation or by name. ParseRoute cuts the path into segments and tries the patterns in row order
 * until one fits; the patterns themselves are cut once, on the first call. RouteOf indexes the
 * table with the enum's value, so a row's position has to equal that value, which the
 * static_assert checks at compile time. Rows with an empty path take part in look-ups but match no
 * request.
 */
#include "tools/azure-sim/routes.h"

#include <string_view>
#include <vector>

#include "azure-plugin/arm/http.h"
#include "base/ascii.h"

namespace azd::sim {

namespace {

constexpr char kResources[] = "2021-04-01";
constexpr char kCompute[] = "2022-03-01";
constexpr char kNetwork[] = "2022-01-01";

constexpr RouteRow kRoutes[] = {
    {Operation::Token, "Token", "", "", nullptr, nullptr},
    {Operation::ListResourceGroups, "ListResourceGroups", "subscriptions/{subscription}/resourcegroups", kResources,
     "resourceGroups", &PageSizes::resourceGroups},
    {Operation::ListVirtualMachines, "ListVirtualMachines",
     "subscriptions/{subscription}/resourceGroups/{group}/providers/Microsoft.Compute/virtualMachines", kCompute,
     "virtualMachines", &PageSizes::virtualMachines},
    {Operation::GetVirtualMachine, "GetVirtualMachine",
     "subscriptions/{subscription}/resourceGroups/{group}/providers/Microsoft.Compute/virtualMachines/{vm}", kCompute,
     nullptr, nullptr},
    {Operation::GetInstanceView, "GetInstanceView",
     "subscriptions/{subscription}/resourceGroups/{group}/providers/Microsoft.Compute/virtualMachines/{vm}/"
     "instanceView",
     kCompute, nullptr, nullptr},
    {Operation::ListNetworkInterfaces, "ListNetworkInterfaces",
     "subscriptions/{subscription}/providers/Microsoft.Network/networkInterfaces", kNetwork, "networkInterfaces",
     &PageSizes::networkInterfaces},
    {Operation::ListVirtualNetworks, "ListVirtualNetworks",
     "subscriptions/{subscription}/providers/Microsoft.Network/virtualNetworks", kNetwork, "virtualNetworks",
     &PageSizes::virtualNetworks},
    {Operation::ListPublicIPAddresses, "ListPublicIPAddresses",
     "subscriptions/{subscription}/providers/Microsoft.Network/publicIPAddresses", kNetwork, "publicIPAddresses",
     &PageSizes::publicIPAddresses},
    {Operation::Unknown, "Unknown", "", "", nullptr, nullptr},
};

// Rows are looked up by the enum's value, and the counters are sized by it.
constexpr bool RowsFollowTheEnum() {
  int index = 0;
  for (const RouteRow& row : kRoutes) {
    if (static_cast<int>(row.operation) != index++) return false;
  }
  return index == kOperationCount;
}
static_assert(RowsFollowTheEnum(), "kRoutes needs one row per Operation, in the enum's order");

// The parts are views into path, so the text behind it must outlive them. "/a//b/" gives "a" and
// "b": empty stretches between slashes are dropped.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Fills the placeholders of route when the path's segments match the
// pattern's.
bool Match(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path, Route& route) {
  // Without the test for an empty pattern, a request for "/" (no segments) would match the Token
  // row, whose path has no segments either.
  if (pattern.empty() || pattern.size() != path.size()) return false;
  // Filled apart from route, so that a mismatch in a late segment leaves route untouched.
  Route found;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "{subscription}") found.subscription = path[i];
    else if (pattern[i] == "{group}") found.group = path[i];
    else if (pattern[i] == "{vm}") found.vm = path[i];
    else if (!EqualsIgnoreCase(pattern[i], path[i])) return false;
  }
  route = std::move(found);
  return true;
}

}  // namespace

std::span<const RouteRow> Routes() { return kRoutes; }

const RouteRow& RouteOf(Operation op) { return kRoutes[static_cast<int>(op)]; }

Route ParseRoute(const std::string& path) {
  // These views may live as long as the program because they point into the string literals of
  // kRoutes. The initialisation of a function's static runs once even when several threads arrive
  // together.
  static const auto patterns = [] {
    std::vector<std::vector<std::string_view>> all;
    for (const RouteRow& row : kRoutes) all.push_back(Segments(row.path));
    return all;
  }();
  const auto segments = Segments(path);
  Route route;
  for (const RouteRow& row : kRoutes) {
    if (Match(patterns[static_cast<int>(row.operation)], segments, route)) {
      route.op = row.operation;
      return route;
    }
  }
  // Nothing matched, so route still holds its defaults, with Unknown as the operation.
  return route;
}

const char* OperationName(Operation op) { return RouteOf(op).name; }

// Compares with regard to case, unlike the path segments: "token" finds nothing.
std::optional<Operation> OperationFromName(const std::string& name) {
  for (const RouteRow& row : kRoutes)
    if (name == row.name) return row.operation;
  return std::nullopt;
}

}  // namespace azd::sim
