/*
 * Paces reads with a token bucket whose level is corrected from what the server reports. ReadPacer
 * queues callers in waiters_ under one mutex: Acquire takes a token for the front caller or sleeps
 * until one is due, while Observe and PauseFor change the bucket and wake that caller to work out
 * its wait again. The Take from Acquire goes back into Observe. Callers that get the same pacer
 * from SharedReadPacer draw on one budget.
 */
#include "azure-plugin/arm/pacing.h"

#include <algorithm>
#include <map>

#include "azure-plugin/arm/environment.h"
#include "base/progress.h"

namespace azd::arm {

PacingOptions PacingOptions::FromEnvironment() {
  PacingOptions options;
  options.capacity = static_cast<double>(GetEnvironmentInteger("AZD_ARM_READS_CAPACITY", 250, 1, 1000000));
  options.refillPerSecond = static_cast<double>(GetEnvironmentInteger("AZD_ARM_READS_PER_SECOND", 25, 0, 1000000));
  return options;
}

TokenBucket::TokenBucket(PacingOptions options, Clock::time_point now)
    : options_(options), level_(options.capacity), refilledAt_(now) {}

void TokenBucket::Refill(Clock::time_point now) {
  // After PauseUntil, refilledAt_ can lie in the future; a negative span would lower the level.
  if (now <= refilledAt_) return;
  const double seconds = std::chrono::duration<double>(now - refilledAt_).count();
  level_ = std::min(options_.capacity, level_ + seconds * options_.refillPerSecond);
  refilledAt_ = now;
}

double TokenBucket::Level(Clock::time_point now) {
  Refill(now);
  return level_;
}

TokenBucket::Take TokenBucket::TryTake(Clock::time_point now) {
  Take take;
  if (now < pausedUntil_) {
    take.wait = pausedUntil_ - now;
    return take;
  }
  Refill(now);
  if (level_ >= 1) {
    level_ -= 1;
    take.taken = true;
    take.ticket = ++taken_;
    take.answeredBefore = answered_;
    return take;
  }
  // Needs a refill rate above 0, which ReadPacer ensures by not using the bucket otherwise. At 25
  // per second, level 0 waits 40 ms and level -4 waits 200 ms.
  const double seconds = (1 - level_) / options_.refillPerSecond;
  take.wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // A wait shorter than one clock tick is cut to zero, which would make the caller spin.
  if (take.wait <= Clock::duration::zero()) take.wait = std::chrono::microseconds(1);
  return take;
}

void TokenBucket::Observe(const Take& take, double remaining, Clock::time_point now) {
  Refill(now);
  // Every other request that the server may have served after this one.
  const uint64_t others = taken_ - 1 - std::min(take.answeredBefore, taken_ - 1);
  // With 10 taken, answeredBefore 6 and remaining 100, others is 3 and the level 97. The result
  // may be negative, a debt that refilling pays off first.
  level_ = std::min(options_.capacity, remaining - static_cast<double>(others));
}

void TokenBucket::PauseUntil(Clock::time_point until, Clock::time_point now) {
  Refill(now);
  // Drops saved tokens but keeps a debt.
  level_ = std::min(level_, 0.0);
  // A shorter pause does not cut a longer one.
  if (until > pausedUntil_) pausedUntil_ = until;
  // The server's bucket refills from the end of the pause, not from now.
  refilledAt_ = std::max(refilledAt_, until);
}

ReadPacer::ReadPacer(PacingOptions options)
    : enabled_(options.refillPerSecond > 0), bucket_(options, TokenBucket::Clock::now()) {
  // The terminal's status line estimates the time left from this rate.
  if (enabled_) {
    ProcessDiscoveryProgress().budgetReadsPerSecond.store(options.refillPerSecond, std::memory_order_relaxed);
  }
}

TokenBucket::Take ReadPacer::Acquire() {
  if (!enabled_) return {};
  // One condition variable per caller lets a wake reach just the front one. It lives on this
  // stack, so its pointer must leave waiters_ before returning.
  CondVar mine;
  MutexLock lock(mutex_);
  waiters_.push_back(&mine);
  const auto self = std::prev(waiters_.end());
  bool budgetEmpty = false;  // counted once per request, however often it wakes
  while (true) {
    if (waiters_.front() != &mine) {
      mine.Wait(mutex_);
      continue;
    }
    const auto take = bucket_.TryTake(TokenBucket::Clock::now());
    if (take.taken) {
      if (budgetEmpty) ProcessDiscoveryProgress().budgetWaits.fetch_add(1, std::memory_order_relaxed);
      waiters_.erase(self);
      // The next caller waits without a timeout, so it would sleep on without this.
      if (!waiters_.empty()) waiters_.front()->NotifyOne();
      return take;
    }
    budgetEmpty = true;
    mine.WaitFor(mutex_, take.wait);
  }
}

void ReadPacer::Done() {
  if (!enabled_) return;
  MutexLock lock(mutex_);
  bucket_.Done();
}

void ReadPacer::Observe(const TokenBucket::Take& take, double remaining) {
  if (!enabled_) return;
  MutexLock lock(mutex_);
  bucket_.Observe(take, remaining, TokenBucket::Clock::now());
  if (!waiters_.empty()) waiters_.front()->NotifyOne();
}

void ReadPacer::PauseFor(std::chrono::milliseconds wait) {
  if (!enabled_) return;
  MutexLock lock(mutex_);
  const auto now = TokenBucket::Clock::now();
  bucket_.PauseUntil(now + wait, now);
  if (!waiters_.empty()) waiters_.front()->NotifyOne();
}

double ReadPacer::Level() {
  MutexLock lock(mutex_);
  return bucket_.Level(TokenBucket::Clock::now());
}

std::shared_ptr<ReadPacer> SharedReadPacer(const std::string& endpoint, const std::string& subscriptionID,
                                           const std::string& clientID, const PacingOptions& options) {
  static Mutex mutex;
  // Never freed: pacers may be asked for until the process ends.
  static auto* const pacers PT_GUARDED_BY(mutex) = new std::map<std::string, std::shared_ptr<ReadPacer>>();
  // Azure compares host names and subscription IDs without regard to case.
  std::string key = endpoint + '\n' + subscriptionID;
  // Runs before clientID is appended, whose case therefore still counts.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  key += '\n' + clientID;
  MutexLock lock(mutex);
  auto& pacer = (*pacers)[key];
  // Only the first caller's options count for a key.
  if (!pacer) pacer = std::make_shared<ReadPacer>(options);
  return pacer;
}

}  // namespace azd::arm
