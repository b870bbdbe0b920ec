/*
 * Binds the Transport interface to libcurl by forwarding to the process-wide shared transport.
 */
#include "azure-plugin/arm/default_transport.h"

#include "azure-plugin/arm/curl_transport.h"

namespace azd::arm {

Result<std::shared_ptr<Transport>> DefaultTransport(const TransportOptions& options) {
  return SharedCurlTransport(options);
}

}  // namespace azd::arm
