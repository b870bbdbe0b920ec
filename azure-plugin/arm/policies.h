// The policies of the HTTP pipeline. A request passes through them in order
// and reaches the transport; each policy may change the request, send it
// several times, or look at the answer on its way back:
//
//   retry -> pacing -> bearer token -> logging -> transport
//
// Every policy but retry does its work before the send and on its answer,
// never around it (a SplitPolicy), so that a request can also go out
// without a thread waiting for it: the work before runs on the sending
// thread, the work on the answer wherever the answer arrives (pipeline.h,
// StartGetJSON).
//
// Thread-safety: policies hold no per-request state; one pipeline serves
// every thread of a session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "azure-plugin/arm/http.h"
#include "azure-plugin/arm/pacing.h"
#include "azure-plugin/arm/token_credential.h"

namespace azd::arm {

class Policy;

// The rest of the pipeline below a policy.
class NextPolicy {
 public:
  NextPolicy(std::span<const std::unique_ptr<Policy>> rest, Transport& transport)
      : rest_(rest), transport_(transport) {}
  TransportResult operator()(HttpRequest& request) const;

 private:
  std::span<const std::unique_ptr<Policy>> rest_;
  Transport& transport_;
};

class Policy {
 public:
  virtual ~Policy() = default;
  virtual TransportResult Send(HttpRequest& request, const NextPolicy& next) = 0;
};

// What a split policy keeps of one send between its two parts.
struct SendState {
  std::chrono::steady_clock::time_point started;  // logging: when the send began
  std::optional<TokenBucket::Take> take;           // pacing: the read budget taken, when paced
};

// A policy in two parts: Before, on the sending thread, may change the
// request, wait, or end the request with an answer of its own (its After
// then does not run); After sees the answer, wherever it arrives, and must
// not wait.
class SplitPolicy : public Policy {
 public:
  TransportResult Send(HttpRequest& request, const NextPolicy& next) final;
  virtual std::optional<TransportResult> Before(HttpRequest& request, SendState& state) = 0;
  virtual void After(const HttpRequest& request, SendState& state, TransportResult& result) = 0;
};

// Sends the request through a chain of policies to a transport.
TransportResult SendThrough(std::span<const std::unique_ptr<Policy>> policies, Transport& transport,
                            HttpRequest& request);

struct RetryOptions {
  int maxTries = 6;                                   // sends per request, the first included
  std::chrono::milliseconds baseDelay{1000};          // first back-off; doubled on each retry
  std::chrono::milliseconds maxDelay{60000};          // cap of one back-off
  std::chrono::milliseconds maxWait{std::chrono::seconds(300)};  // longest single wait, Retry-After included
  // Test seams: how to wait, and a random number in [0, 1) for the jitter.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> random;

  // AZD_HTTP_MAX_TRIES, AZD_HTTP_RETRY_DELAY_MS, AZD_HTTP_MAX_RETRY_DELAY_S
  // and AZD_HTTP_MAX_RETRY_WAIT_S, or the defaults above.
  static RetryOptions FromEnvironment();
};

// 408, 429, 500, 502, 503 and 504.
bool IsRetriableStatus(long status);

// The wait an answer asks for: retry-after-ms or x-ms-retry-after-ms in
// milliseconds, else Retry-After in seconds or as an HTTP date (ParseHttpDate,
// http_date.h). A date in the past gives zero; an unreadable value gives
// nothing.
std::optional<std::chrono::milliseconds> RequestedRetryWait(const HttpHeaders& headers,
                                                            std::chrono::system_clock::time_point now);

// Exponential back-off with +-20% jitter: baseDelay * 2^(retry-1), capped
// at maxDelay. retry counts from 1.
std::chrono::milliseconds BackoffDelay(const RetryOptions& options, int retry, double random01);

// Sends again after retriable statuses and transport errors, waiting as the
// answer asks or by back-off, until maxTries. It gives up at once when a
// requested wait is longer than maxWait. The answer it returns carries the
// number of tries; when it gave up early, retryNote says why.
class RetryPolicy : public Policy {
 public:
  explicit RetryPolicy(RetryOptions options);
  TransportResult Send(HttpRequest& request, const NextPolicy& next) override;

  // After try `attempt` of request gave result: nothing when the result is
  // final (its tries and retry note are set), else how long to wait before
  // the next try (the line saying so is written).
  std::optional<std::chrono::milliseconds> Decide(const HttpRequest& request, int attempt, TransportResult& result) const;
  void Wait(std::chrono::milliseconds wait) const;

 private:
  double Random() const;
  RetryOptions options_;
};

// Waits for Resource Manager's read budget before each paced request, and
// feeds the answers' budget headers and 429s back into the pacer.
class PacingPolicy : public SplitPolicy {
 public:
  PacingPolicy(std::shared_ptr<ReadPacer> pacer, std::chrono::milliseconds maxPause);
  std::optional<TransportResult> Before(HttpRequest& request, SendState& state) override;
  void After(const HttpRequest& request, SendState& state, TransportResult& result) override;

 private:
  std::shared_ptr<ReadPacer> pacer_;
  std::chrono::milliseconds maxPause_;
};

// Adds "Authorization: Bearer <token>"; a failed sign-in ends the request
// with the sign-in's error (not retried here: the sign-in retries itself).
class BearerTokenPolicy : public SplitPolicy {
 public:
  BearerTokenPolicy(std::shared_ptr<TokenCredential> credential, std::string scope);
  std::optional<TransportResult> Before(HttpRequest& request, SendState& state) override;
  void After(const HttpRequest&, SendState&, TransportResult&) override {}

 private:
  std::shared_ptr<TokenCredential> credential_;
  std::string scope_;
};

// One debug line per send: method, URL, status or failure, and time taken.
// Headers and bodies are never logged (they carry tokens and secrets).
class LoggingPolicy : public SplitPolicy {
 public:
  std::optional<TransportResult> Before(HttpRequest& request, SendState& state) override;
  void After(const HttpRequest& request, SendState& state, TransportResult& result) override;
};

}  // namespace azd::arm
