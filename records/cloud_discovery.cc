/*
 * Default keeper scan: runs the plain Scan, then swaps each non-null record for Keep's result.
 */
#include "records/cloud_discovery.h"

namespace azd {

ScanResult CloudDiscovery::Scan(const std::string& label, RecordKeeper& keeper) {
  ScanResult scan = Scan(label);
  for (InstancePtr& record : scan.instances) {
    if (record) record = keeper.Keep(*record);
  }
  return scan;
}

}  // namespace azd
