// A bounded first-in first-out queue between the host's callbacks and the run
// loop. Post waits while the queue is full, Take while it is empty; Close
// wakes every waiter, makes later posts fail and lets takers drain what is
// left.
//
// Thread-safety: every operation may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace azd {

template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Returns once the queue holds the value; false (value dropped) when the
  // queue is closed.
  bool Post(T value) {
    std::unique_lock guard(mutex_);
    notFull_.wait(guard, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value; none once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock guard(mutex_);
    notEmpty_.wait(guard, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // As Take, but gives up after the timeout.
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock guard(mutex_);
    notEmpty_.wait_for(guard, timeout, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  void Close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  const size_t capacity_;
  std::mutex mutex_;  // guards items_ and closed_
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;  // never more than capacity_ entries
  bool closed_ = false;
};

}  // namespace azd
