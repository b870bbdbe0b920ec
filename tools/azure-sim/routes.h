// The simulator's routes: one row per Operation, in the enum's order, with
// the name that the request log, the counters and a scenario's "faults" use
// and, for each Resource Manager read, its path, its api-version and, for a
// listing, the scenario's page size that cuts it into pages. The request
// parser, the api-version check, the paging, the page-size options and the
// operation names all read this table, so they cannot disagree: a new read
// is an Operation, a row here and what it serves (Simulator::State::HandleArm).
//
// Thread-safety: the table is immutable and the functions keep no state; any
// thread may call them.
#pragma once

#include <span>
#include <string>

#include "tools/azure-sim/simulator.h"

namespace azd::sim {

struct RouteRow {
  Operation operation;
  const char* name;
  // The path below the endpoint: "/"-separated segments where {subscription},
  // {group} and {vm} stand for any one segment and the others match without
  // regard to case, as Resource Manager's do. Empty for what is not a
  // Resource Manager read (the token endpoint, an unknown path).
  const char* path;
  const char* apiVersion;  // the one api-version the route accepts
  // Listings only: the key under "pageSizes" and the member it sets.
  const char* pageSizeKey;
  int PageSizes::*pageSize;

  bool IsList() const { return pageSize != nullptr; }
};

std::span<const RouteRow> Routes();
const RouteRow& RouteOf(Operation op);

// What a Resource Manager path names: the operation (Unknown when no route
// matches) and the values of its placeholders. Empty segments are skipped.
struct Route {
  Operation op = Operation::Unknown;
  std::string subscription, group, vm;
};
Route ParseRoute(const std::string& path);

}  // namespace azd::sim
