// OrderedWriter: one thread that runs posted jobs one at a time, in the
// order they were posted.
//
// A full discovery posts its progress lines and its per-group cache stores
// here, so that a slow store (a SQLite commit waits for the disk) overlaps
// with the Resource Manager reads of the next groups, while the lines and
// the stores still happen in exactly the order a sequential walk would give.
//
// Thread-safety: Post and Drain may be called from any thread; jobs run on
// the writer's own thread. The destructor drains, then joins.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace azd {

class OrderedWriter {
 public:
  OrderedWriter() : thread_([this] { Run(); }) {}

  ~OrderedWriter() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.NotifyAll();
    thread_.join();
  }

  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;

  void Post(std::function<void()> job) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.NotifyAll();
  }

  // Waits until every job posted so far has run.
  void Drain() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!jobs_.empty() || running_) changed_.Wait(mutex_);
  }

 private:
  void Run() EXCLUDES(mutex_) {
    while (true) {
      std::function<void()> job;
      {
        MutexLock lock(mutex_);
        while (!stopping_ && jobs_.empty()) changed_.Wait(mutex_);
        if (jobs_.empty()) return;  // stopping, and everything has run
        job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
      }
      job();
      MutexLock lock(mutex_);
      running_ = false;
      changed_.NotifyAll();
    }
  }

  Mutex mutex_;
  CondVar changed_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace azd
