#include "base/task_pool.h"

#include <system_error>
#include <utility>

namespace azd {

TaskPool::TaskPool(size_t maxThreads) : maxThreads_(maxThreads) {}

TaskPool::~TaskPool() {
  Wait();
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    closing_ = true;
    threads.swap(threads_);
  }
  posted_.NotifyAll();
  for (std::thread& thread : threads) thread.join();
}

void TaskPool::Post(std::function<void()> task) {
  MutexLock lock(mutex_);
  queue_.push_back(std::move(task));
  ++unfinished_;
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the threads already running take the task, or
      // else Wait runs it.
    }
  }
  posted_.NotifyOne();
}

void TaskPool::RunFront() {
  std::function<void()> task = std::move(queue_.front());
  queue_.pop_front();
  mutex_.Unlock();
  task();
  // Whatever the task holds goes before it counts as ended: a waiter may
  // free what the task's captures point to as soon as it has.
  task = nullptr;
  mutex_.Lock();
  if (--unfinished_ == 0) ended_.NotifyAll();
}

void TaskPool::Work() {
  MutexLock lock(mutex_);
  while (true) {
    while (queue_.empty() && !closing_) {
      ++idle_;
      posted_.Wait(mutex_);
      --idle_;
    }
    if (queue_.empty()) return;
    RunFront();
  }
}

void TaskPool::Wait() {
  MutexLock lock(mutex_);
  while (unfinished_ != 0) {
    if (threads_.empty() && !queue_.empty()) {
      RunFront();
    } else {
      ended_.Wait(mutex_);
    }
  }
}

size_t TaskPool::ThreadsStarted() const {
  MutexLock lock(mutex_);
  return threads_.size();
}

}  // namespace azd
