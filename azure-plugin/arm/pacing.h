// Client-side pacing of Resource Manager reads. Resource Manager keeps a
// token bucket per subscription and principal (250 reads, refilled at 25 a
// second); a request that finds it empty is refused with 429 and a
// Retry-After that may run to minutes. We keep a mirror of that bucket and
// let a request go only when the mirror holds a token, so a long discovery
// runs at the allowed rate instead of being refused.
//
// The mirror is corrected by x-ms-ratelimit-remaining-subscription-reads on
// every answer. The server serves concurrent requests in any order, so its
// count after request n may still lack any request that was not yet answered
// when n was sent, and any request sent after n. That count less all of
// those is a safe lower estimate of what it holds now. A 429 empties the
// mirror and, with a Retry-After, stops every request of the bucket until
// that time.
//
// Every discovery call makes a new session, so the mirrors live for the
// process, one per (Resource Manager endpoint, subscription, client ID).
//
// Thread-safety: TokenBucket is plain data (its owner locks); ReadPacer may
// be used from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace azd::arm {

struct PacingOptions {
  double capacity = 250;        // reads the bucket holds when full
  double refillPerSecond = 25;  // 0 turns pacing off

  // AZD_ARM_READS_CAPACITY and AZD_ARM_READS_PER_SECOND, or the defaults.
  static PacingOptions FromEnvironment();
};

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  struct Take {
    bool taken = false;
    uint64_t ticket = 0;          // when taken: the number of tokens taken so far, this one included
    uint64_t answeredBefore = 0;  // when taken: how many requests had been answered
    Clock::duration wait{};       // when not taken: how long until one may be there
  };

  TokenBucket(PacingOptions options, Clock::time_point now);

  Take TryTake(Clock::time_point now);
  // The server reported `remaining` reads in its answer to the request that
  // made `take`.
  void Observe(const Take& take, double remaining, Clock::time_point now);
  // A request that took a token is over (answered or failed).
  void Done() { ++answered_; }
  // No token is handed out before `until`, and the bucket is empty then.
  void PauseUntil(Clock::time_point until, Clock::time_point now);
  double Level(Clock::time_point now);

 private:
  void Refill(Clock::time_point now);

  PacingOptions options_;
  double level_;                 // may go below zero after a correction
  Clock::time_point refilledAt_;
  Clock::time_point pausedUntil_{};
  uint64_t taken_ = 0;
  uint64_t answered_ = 0;
};

// A TokenBucket that blocks. Waiters are served in arrival order and only
// the first one sleeps on the clock, so a thousand waiting threads cost one
// wake-up per token.
class ReadPacer {
 public:
  explicit ReadPacer(PacingOptions options);

  // Waits for a token. Every Acquire is followed by one Done.
  TokenBucket::Take Acquire() EXCLUDES(mutex_);
  void Observe(const TokenBucket::Take& take, double remaining) EXCLUDES(mutex_);
  void Done() EXCLUDES(mutex_);
  void PauseFor(std::chrono::milliseconds wait) EXCLUDES(mutex_);
  bool Enabled() const { return enabled_; }
  // The tokens the mirror holds now (below zero after a correction or a 429).
  double Level() EXCLUDES(mutex_);

 private:
  const bool enabled_;
  Mutex mutex_;
  TokenBucket bucket_ GUARDED_BY(mutex_);
  std::list<CondVar*> waiters_ GUARDED_BY(mutex_);  // front: the one that may take next
};

// The process-wide pacer of one (endpoint, subscription, client ID). The
// options of the first call for a key stay in force for it.
std::shared_ptr<ReadPacer> SharedReadPacer(const std::string& endpoint, const std::string& subscriptionID,
                                           const std::string& clientID, const PacingOptions& options);

}  // namespace azd::arm
