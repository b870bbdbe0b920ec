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

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace azd {

class OrderedWriter {
 public:
  OrderedWriter() : thread_([this] { Run(); }) {}

  ~OrderedWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
  }

  // Waits until every job posted so far has run.
  void Drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !running_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything has run
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      lock.unlock();
      job();
      lock.lock();
      running_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;  // guards jobs_, running_ and stopping_
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace azd
