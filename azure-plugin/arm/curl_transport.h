// The libcurl transport: one multi handle driven by one I/O thread per
// transport, so that every request of the process shares one connection pool
// (HTTP/2 streams multiplexed on one connection where the server offers it,
// kept-alive HTTP/1.1 connections otherwise), one DNS cache and one TLS
// session cache. Callers block in Send until their answer is complete.
//
// Thread-safety: Send may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "azure-plugin/arm/environment_proxy.h"
#include "azure-plugin/arm/http.h"
#include "azure-plugin/arm/trust.h"
#include "common/certificates.h"
#include "common/error.h"
#include "common/mutex.h"

namespace azd::arm {

struct ProxyOptions {
  std::string url;       // empty: no proxy of our own (TransportOptions::environmentProxy applies)
  std::string user;      // proxy credentials, sent only to the proxy
  std::string password;
  std::string caPem;     // trusted roots for an https proxy; empty: the system's
  // Non-empty only when url holds part of the proxy password: url as it may be
  // shown. libcurl's messages repeat the URL or its host, so they are then
  // replaced by libcurl's plain text for the error and this form.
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

class CurlTransport : public Transport {
 public:
  static Result<std::shared_ptr<CurlTransport>> Create(TransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  TransportResult Send(const HttpRequest& request) override;

  // Connections opened so far (TCP connections to servers or to the proxy).
  uint64_t ConnectionsOpened() const { return connectionsOpened_.load(); }
  // Requests handed to the transport that wait for a free slot.
  size_t Waiting() const { return waiting_.load(); }

 private:
  struct Transfer;
  struct ShareLocks;
  CurlTransport(TransportOptions options, CURLM* multi, CURLSH* share, std::unique_ptr<ShareLocks> locks);
  void Run();
  void Finish(Transfer& transfer, CURLcode code);

  const TransportOptions options_;
  CURLM* const multi_;  // driven only by the I/O thread (curl_multi_wakeup excepted)
  CURLSH* const share_;  // DNS cache and TLS sessions, behind locks_
  std::unique_ptr<ShareLocks> locks_;
  // Trusted roots of every connection to a server that needs no TLS to a
  // proxy; null: each handle loads the roots itself.
  const X509StorePtr serverTrust_;

  Mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> queue_ GUARDED_BY(mutex_);  // handed over to the I/O thread
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<uint64_t> connectionsOpened_{0};
  std::atomic<size_t> waiting_{0};
  std::thread thread_;
};

// The process-wide transport for these options, made on first use and kept
// for the life of the process (its connections outlive every session).
Result<std::shared_ptr<Transport>> SharedCurlTransport(const TransportOptions& options);

}  // namespace azd::arm
