/*
 * Holds the process's one set of counters, made on first use.
 */
#include "azure-plugin/arm/stats.h"

namespace azd::arm {

HttpStats& ProcessHttpStats() {
  static HttpStats stats;
  return stats;
}

}  // namespace azd::arm
