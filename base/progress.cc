/*
 * Gives each caller the same process-wide counters, created on first use.
 */
#include "base/progress.h"

namespace azd {

DiscoveryProgress& ProcessDiscoveryProgress() {
  static DiscoveryProgress progress;
  return progress;
}

}  // namespace azd
