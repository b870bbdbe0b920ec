// A bounded pool of threads for short blocking tasks that would otherwise
// each start a thread of their own: the requests of discovery by VM ID, the
// posts of the plugin's host callbacks. Tasks start in the order they were
// posted, on at most maxThreads threads at once; a thread starts only when a
// task finds no idle one, so a pool given three tasks starts at most three.
// Threads stay until the pool is destroyed. A pool of zero threads (or one
// whose threads could not be started) runs its tasks in Wait, on the
// waiting thread.
//
// A task must not throw: an exception leaving it ends the process, as one
// leaving a thread's function does.
//
// Thread-safety: Post may be called from any thread at once, tasks included;
// Wait from any thread but the pool's own tasks (a task would wait for
// itself). The destructor waits for every task posted before it, then joins
// the threads; it must not race with a Post, nor run on one of its own
// tasks.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace azd {

class TaskPool {
 public:
  explicit TaskPool(size_t maxThreads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task and returns without waiting for it to start.
  void Post(std::function<void()> task) EXCLUDES(mutex_);

  // Returns once every task posted so far, and every task those posted, has
  // ended; runs queued tasks itself while the pool has no thread.
  void Wait() EXCLUDES(mutex_);

  // Threads started so far; never more than maxThreads.
  size_t ThreadsStarted() const EXCLUDES(mutex_);

 private:
  void Work() EXCLUDES(mutex_);
  // Runs the task at the front of the queue, letting go of the lock while
  // it runs, then counts it ended.
  void RunFront() REQUIRES(mutex_);

  const size_t maxThreads_;
  mutable Mutex mutex_;
  CondVar posted_;  // a task was queued, or the pool is closing
  CondVar ended_;   // unfinished_ reached zero
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  // Tasks queued or running: Wait returns when it is zero.
  size_t unfinished_ GUARDED_BY(mutex_) = 0;
  // Threads waiting for a task; a post starts a thread only when the queue
  // holds more tasks than these will take.
  size_t idle_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);  // never more than maxThreads_
};

}  // namespace azd
