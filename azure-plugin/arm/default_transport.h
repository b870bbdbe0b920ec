// The one place that chooses the HTTP client under the pipeline. The
// pipeline, its options and the sign-in see only the Transport interface of
// http.h; a port to another HTTP client replaces default_transport.cc (and
// the transport it names) and nothing else.
//
// Thread-safety: DefaultTransport may be called from any thread; the
// transport it gives is shared and safe for concurrent Send.
#pragma once

#include <memory>

#include "azure-plugin/arm/http.h"
#include "azure-plugin/arm/transport_options.h"
#include "base/error.h"

namespace azd::arm {

// The process-wide transport for these options, made on first use and kept
// for the life of the process (its connections outlive every session): the
// same options give the same transport.
Result<std::shared_ptr<Transport>> DefaultTransport(const TransportOptions& options);

}  // namespace azd::arm
