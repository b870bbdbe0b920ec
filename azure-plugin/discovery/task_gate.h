// Two small synchronisation helpers for discovery by VM ID: a counting gate
// that bounds how many tasks run at once, and a counter of running tasks
// that the starter waits on.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace azd {

// A gate with a fixed number of slots. Take waits while every slot is taken.
class CountingGate {
 public:
  explicit CountingGate(int64_t slots) : free_(slots) {}

  void Take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }

  void Give() {
    std::lock_guard lock(mutex_);
    ++free_;
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;  // guards free_
  std::condition_variable freed_;
  int64_t free_;
};

// Counts started tasks that have not ended yet.
class TaskCounter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++running_;
  }

  // Notifies under the lock: the waiter may destroy the counter as soon as
  // it sees zero.
  void Done() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) zero_.notify_all();
  }

  void WaitZero() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;  // guards running_
  std::condition_variable zero_;
  int64_t running_ = 0;
};

}  // namespace azd
