// The route table: which Resource Manager path names which operation, with
// what placeholders, and the operation names of logs and scenario files.
#include "tools/azure-sim/routes.h"

#include <gtest/gtest.h>

namespace azd::sim {
namespace {

// Checks the route table in both directions. The first test hands ParseRoute hand-written paths,
// good and bad, and compares the operation and the captured names. The second walks Routes() and
// follows each row's path and name, and RouteOf, back to the row itself, so a row added to the
// table is covered without a new case here. Both work on the table alone and start no simulator.
TEST(RoutesTest, PathsNameTheirOperationAndPlaceholders) {
  // The three captured names count only where op is a real operation; for Unknown the loop stops
  // before it compares them.
  struct Case {
    std::string path;
    Operation op;
    std::string subscription, group, vm;
  };
  const std::string vms = "/subscriptions/S/resourceGroups/G/providers/Microsoft.Compute/virtualMachines";
  const std::vector<Case> cases = {
      {"/subscriptions/S/resourcegroups", Operation::ListResourceGroups, "S", "", ""},
      {"/SUBSCRIPTIONS/S/ResourceGroups", Operation::ListResourceGroups, "S", "", ""},
      {vms, Operation::ListVirtualMachines, "S", "G", ""},
      {vms + "/Vm-1", Operation::GetVirtualMachine, "S", "G", "Vm-1"},
      {vms + "/Vm-1/instanceView", Operation::GetInstanceView, "S", "G", "Vm-1"},
      {vms + "/Vm-1/INSTANCEVIEW", Operation::GetInstanceView, "S", "G", "Vm-1"},
      {"/subscriptions/S/resourcegroups/G/PROVIDERS/microsoft.compute/VIRTUALMACHINES", Operation::ListVirtualMachines,
       "S", "G", ""},
      {"//subscriptions//S/resourceGroups/G/providers/Microsoft.Compute/virtualMachines/", Operation::ListVirtualMachines,
       "S", "G", ""},
      {"/subscriptions/S/providers/Microsoft.Network/networkInterfaces", Operation::ListNetworkInterfaces, "S", "", ""},
      {"/subscriptions/S/providers/microsoft.network/VirtualNetworks", Operation::ListVirtualNetworks, "S", "", ""},
      {"/subscriptions/S/providers/Microsoft.Network/publicIPAddresses", Operation::ListPublicIPAddresses, "S", "", ""},
      // Names that are also fixed words stay names.
      {"/subscriptions/resourcegroups/resourcegroups", Operation::ListResourceGroups, "resourcegroups", "", ""},
      {vms + "/instanceView", Operation::GetVirtualMachine, "S", "G", "instanceView"},
      // One segment too few or too many, or a word that differs.
      {"", Operation::Unknown, "", "", ""},
      {"/subscriptions/S", Operation::Unknown, "", "", ""},
      {"/subscriptions/S/resourcegroups/G", Operation::Unknown, "", "", ""},
      {vms + "/Vm-1/instanceView/x", Operation::Unknown, "", "", ""},
      {vms + "/Vm-1/extensions", Operation::Unknown, "", "", ""},
      {"/subscriptions/S/resourceGroups/G/providers/Microsoft.Network/virtualMachines", Operation::Unknown, "", "", ""},
      {"/subscriptions/S/providers/Microsoft.Network/loadBalancers", Operation::Unknown, "", "", ""},
      {"/subscriptions/S/resourcegroups/providers/Microsoft.Network/networkInterfaces", Operation::Unknown, "", "", ""},
      {"/tenants/S/resourcegroups", Operation::Unknown, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Route route = ParseRoute(c.path);
    // Compared by name rather than by enum value, so a failure prints a readable operation. The
    // std::string on one side makes this a comparison of text.
    EXPECT_EQ(OperationName(route.op), std::string(OperationName(c.op)));
    // What ParseRoute leaves in the captured fields of an unmatched path is not pinned down; the
    // empty strings in those cases assert nothing.
    if (c.op == Operation::Unknown) continue;
    EXPECT_EQ(route.subscription, c.subscription);
    EXPECT_EQ(route.group, c.group);
    EXPECT_EQ(route.vm, c.vm);
  }
}

// Every row's own path, its placeholders filled in, leads back to that row:
// no row is shadowed by another, and every name reads back as its operation.
TEST(RoutesTest, EveryRowIsReachedByItsOwnPathAndName) {
  for (const RouteRow& row : Routes()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OperationFromName(row.name), row.operation);
    // Compares addresses, not contents: RouteOf has to give the very element that Routes() holds.
    // The loop must therefore bind by reference, as a copied row would fail here.
    EXPECT_EQ(&RouteOf(row.operation), &row);
    std::string path = row.path;
    // A row without a path cannot be reached through ParseRoute, so the remaining checks don't
    // apply to it; it only must not be a list.
    if (path.empty()) {
      EXPECT_FALSE(row.IsList());
      continue;
    }
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"{subscription}", "sub"},
                                             {"{group}", "grp"}, {"{vm}", "vm"}}) {
      // Replaces the first occurrence and leaves a path without that placeholder as it is, so a
      // row with {subscription} alone just gets "sub".
      if (auto at = path.find(placeholder); at != std::string::npos) path.replace(at, placeholder.size(), value);
    }
    EXPECT_EQ(ParseRoute("/" + path).op, row.operation) << path;
    EXPECT_FALSE(std::string(row.apiVersion).empty());
    // Lists and page size keys go together: a list row needs a key, and the key of another row
    // must be null.
    EXPECT_EQ(row.IsList(), row.pageSizeKey != nullptr);
  }
  // Path words match in any case, but this spelling is not folded to an operation's name. An
  // unmatched name gives nullopt, not Operation::Unknown.
  EXPECT_EQ(OperationFromName("listResourceGroups"), std::nullopt);
}

}  // namespace
}  // namespace azd::sim
