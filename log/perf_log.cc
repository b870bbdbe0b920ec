#include "log/perf_log.h"

namespace azd {

std::atomic<bool> perfLogEnabled{false};

}  // namespace azd
