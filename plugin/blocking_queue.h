// A bounded first-in first-out queue between the host's callbacks and the run
// loop. Post waits while the queue is full, Take while it is empty; Close
// wakes every waiter, makes later posts fail and lets takers drain what is
// left.
//
// Thread-safety: every operation may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace azd {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Returns once the queue holds the value; false (value dropped) when the
  // queue is closed.
  bool Post(T value) EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    while (!closed_ && items_.size() >= capacity_) notFull_.Wait(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.NotifyOne();
    return true;
  }

  // Waits for a value; none once the queue is closed and empty.
  std::optional<T> Take() EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    while (!closed_ && items_.empty()) notEmpty_.Wait(mutex_);
    return popLocked();
  }

  // As Take, but gives up after the timeout.
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock guard(mutex_);
    while (!closed_ && items_.empty()) {
      if (!notEmpty_.WaitUntil(mutex_, deadline)) break;
    }
    return popLocked();
  }

  void Close() EXCLUDES(mutex_) {
    MutexLock guard(mutex_);
    closed_ = true;
    notFull_.NotifyAll();
    notEmpty_.NotifyAll();
  }

 private:
  std::optional<T> popLocked() REQUIRES(mutex_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    notFull_.NotifyOne();
    return value;
  }

  const size_t capacity_;
  Mutex mutex_;
  CondVar notFull_;
  CondVar notEmpty_;
  std::deque<T> items_ GUARDED_BY(mutex_);  // never more than capacity_ entries
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace azd
