/*
 * Builds transport settings from the environment, turning whole seconds into milliseconds. The
 * numbers 30, 300 and 64 repeat the struct's defaults, while proxy and trust keep their initial
 * values.
 */
#include "azure-plugin/arm/transport_options.h"

#include "azure-plugin/arm/environment.h"

namespace azd::arm {

TransportOptions TransportOptions::FromEnvironment() {
  TransportOptions options;
  options.connectTimeout = std::chrono::seconds(GetEnvironmentInteger("AZD_HTTP_CONNECT_TIMEOUT_S", 30, 1, 3600));
  options.timeout = std::chrono::seconds(GetEnvironmentInteger("AZD_HTTP_TIMEOUT_S", 300, 1, 86400));
  options.maxRequestsInFlight = static_cast<long>(GetEnvironmentInteger("AZD_HTTP_MAX_IN_FLIGHT", 64, 1, 10000));
  options.environmentProxy = EnvironmentProxy::FromEnvironment();
  return options;
}

}  // namespace azd::arm
