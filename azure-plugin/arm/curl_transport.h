// The libcurl transport: one multi handle driven by one I/O thread per
// transport, so that every request of the process shares one connection pool
// (HTTP/2 streams multiplexed on one connection where the server offers it,
// kept-alive HTTP/1.1 connections otherwise), one DNS cache and one TLS
// session cache. Callers block in Send until their answer is complete, or
// hand Start a completion that the I/O thread calls with it.
//
// Thread-safety: Send may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "azure-plugin/arm/http.h"
#include "azure-plugin/arm/transport_options.h"
#include "base/error.h"
#include "base/mutex.h"
#include "certificates/certificates.h"
#include "os/socket_events.h"

namespace azd::arm {

class CurlTransport : public Transport {
 public:
  static Result<std::shared_ptr<CurlTransport>> Create(TransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  TransportResult Send(const HttpRequest& request) override;
  void Start(const HttpRequest& request, Completion done) override;

  // Connections opened so far (TCP connections to servers or to the proxy).
  uint64_t ConnectionsOpened() const { return connectionsOpened_.load(); }
  // Requests handed to the transport that wait for a free slot.
  size_t Waiting() const { return waiting_.load(); }

 private:
  struct Transfer;
  struct ShareLocks;
  CurlTransport(TransportOptions options, CURLM* multi, CURLSH* share, std::unique_ptr<ShareLocks> locks,
                std::unique_ptr<SocketEvents> events);
  // Sets transfer up for request and hands it to the I/O thread; the error
  // when it cannot be sent at all.
  std::optional<TransportError> Submit(const HttpRequest& request, const std::shared_ptr<Transfer>& transfer)
      EXCLUDES(mutex_);
  void Run();
  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int OnTimer(CURLM* multi, long timeoutMs, void* self);
  void Finish(Transfer& transfer, CURLcode code);
  // An easy handle for a new request: a finished one, reset, or a new one.
  CURL* TakeHandle() EXCLUDES(mutex_);
  void ReturnHandle(CURL* easy) EXCLUDES(mutex_);

  const TransportOptions options_;
  CURLM* const multi_;  // driven only by the I/O thread
  CURLSH* const share_;  // DNS cache and TLS sessions, behind locks_
  std::unique_ptr<ShareLocks> locks_;
  // Trusted roots of every connection to a server that needs no TLS to a
  // proxy; null: each handle loads the roots itself.
  const X509StorePtr serverTrust_;
  // The sockets libcurl watches; the I/O thread waits on it (Wake excepted).
  const std::unique_ptr<SocketEvents> events_;
  // When libcurl's next timer runs out; touched only by the I/O thread.
  std::optional<std::chrono::steady_clock::time_point> timerDue_;

  Mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> queue_ GUARDED_BY(mutex_);  // handed over to the I/O thread
  // Easy handles of finished requests, reset: making one allocates a few
  // kilobytes of buffers and state that every request would otherwise
  // build and free again.
  std::vector<CURL*> idleHandles_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The I/O thread waits for socket events, which only Wake ends early.
  bool ioPolling_ GUARDED_BY(mutex_) = false;
  std::atomic<uint64_t> connectionsOpened_{0};
  std::atomic<size_t> waiting_{0};
  std::thread thread_;
};

// The process-wide transport for these options, made on first use and kept
// for the life of the process (its connections outlive every session).
// Reached through DefaultTransport (default_transport.h) outside the tests of
// this transport.
Result<std::shared_ptr<Transport>> SharedCurlTransport(const TransportOptions& options);

}  // namespace azd::arm
