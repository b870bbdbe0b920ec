// Two small synchronisation helpers for discovery by VM ID: a counting gate
// that bounds how many tasks run at once, and a counter of running tasks
// that the starter waits on.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>

#include "common/mutex.h"

namespace azd {

// A gate with a fixed number of slots. Take waits while every slot is taken.
class CountingGate {
 public:
  explicit CountingGate(int64_t slots) : free_(slots) {}

  void Take() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (free_ <= 0) freed_.Wait(mutex_);
    --free_;
  }

  void Give() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++free_;
    freed_.NotifyOne();
  }

 private:
  Mutex mutex_;
  CondVar freed_;
  int64_t free_ GUARDED_BY(mutex_);
};

// Counts started tasks that have not ended yet.
class TaskCounter {
 public:
  void Add() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++running_;
  }

  // Notifies under the lock: the waiter may destroy the counter as soon as
  // it sees zero.
  void Done() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (--running_ == 0) zero_.NotifyAll();
  }

  void WaitZero() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (running_ != 0) zero_.Wait(mutex_);
  }

 private:
  Mutex mutex_;
  CondVar zero_;
  int64_t running_ GUARDED_BY(mutex_) = 0;
};

}  // namespace azd
