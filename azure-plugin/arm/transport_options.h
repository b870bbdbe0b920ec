// The settings of the HTTP transport, as plain data: timeouts, how many
// requests go on the wire at once, the proxy and the trusted roots. The
// pipeline's options carry them to whichever transport default_transport.cc
// makes; nothing here depends on that transport's library.
//
// Thread-safety: plain data; FromEnvironment reads the environment and must
// not race with a writer (sessions are made under discoveryLock).
#pragma once

#include <chrono>
#include <string>

#include "azure-plugin/arm/environment_proxy.h"
#include "azure-plugin/arm/trust.h"

namespace azd::arm {

struct ProxyOptions {
  std::string url;       // empty: no proxy of our own (TransportOptions::environmentProxy applies)
  std::string user;      // proxy credentials, sent only to the proxy
  std::string password;
  std::string caPem;     // trusted roots for an https proxy; empty: the system's
  // Non-empty only when url holds part of the proxy password: url as it may be
  // shown. The transport's messages repeat the URL or its host, so they are
  // then replaced by the transport's plain text for the error and this form.
  std::string shownURL;
};

struct TransportOptions {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};  // one whole exchange
  // Requests on the wire at once; later ones wait their turn in arrival
  // order. Over HTTP/1.1 each takes a connection of its own (kept for reuse).
  long maxRequestsInFlight = 64;
  ProxyOptions proxy;
  // Used where proxy.url is empty; its no-proxy list applies to proxy.url
  // too, as libcurl applied the variable's before.
  EnvironmentProxy environmentProxy;
  // Trusted roots for servers, and for an https proxy where proxy.caPem does
  // not say otherwise.
  TrustOptions trust;

  // Timeouts and the connection limit from AZD_HTTP_CONNECT_TIMEOUT_S,
  // AZD_HTTP_TIMEOUT_S and AZD_HTTP_MAX_IN_FLIGHT, and the proxy variables.
  static TransportOptions FromEnvironment();
};

}  // namespace azd::arm
