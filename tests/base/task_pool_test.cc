// The bounded task pool: every task runs, never more at once than the bound
// and never more threads than it, in posting order on one thread, on the
// waiter when there is no thread, and destruction waits for what was posted.
#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace azd {
namespace {

using namespace std::chrono_literals;

// Holds the tasks that enter until Open, and counts how many are inside at
// once.
class Gate {
 public:
  void Enter() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++inside_;
    if (inside_ > peak_) peak_ = inside_;
    changed_.NotifyAll();
    while (!open_) changed_.Wait(mutex_);
    --inside_;
  }
  void Open() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    open_ = true;
    changed_.NotifyAll();
  }
  // Waits until n tasks are inside; false after a generous timeout.
  bool WaitInside(int n) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    MutexLock lock(mutex_);
    while (inside_ < n) {
      if (!changed_.WaitUntil(mutex_, deadline)) return inside_ >= n;
    }
    return true;
  }
  int Peak() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return peak_;
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  int inside_ GUARDED_BY(mutex_) = 0;
  int peak_ GUARDED_BY(mutex_) = 0;
  bool open_ GUARDED_BY(mutex_) = false;
};

TEST(TaskPool, RunsEveryTaskOnNoMoreThreadsThanTheBound) {
  struct Case {
    size_t maxThreads;
    int tasks;
    size_t expectedThreads;  // the blocked tasks force every thread the bound allows
  };
  const Case cases[] = {{1, 5, 1}, {3, 10, 3}, {8, 3, 3}, {16, 200, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxThreads << " threads, " << c.tasks << " tasks");
    Gate gate;
    std::atomic<int> ran{0};
    TaskPool pool(c.maxThreads);
    for (int i = 0; i < c.tasks; ++i) {
      pool.Post([&] {
        gate.Enter();
        ran.fetch_add(1);
      });
    }
    const int held = static_cast<int>(std::min<size_t>(c.maxThreads, static_cast<size_t>(c.tasks)));
    ASSERT_TRUE(gate.WaitInside(held));
    // A task beyond the bound would be inside by now if the pool let it in.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.Peak(), held);
    EXPECT_EQ(ran.load(), 0);
    gate.Open();
    pool.Wait();
    EXPECT_EQ(ran.load(), c.tasks);
    EXPECT_EQ(gate.Peak(), held);
    EXPECT_EQ(pool.ThreadsStarted(), c.expectedThreads);
  }
}

TEST(TaskPool, IdleThreadsAreReusedBeforeNewOnesStart) {
  TaskPool pool(8);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    pool.Post([&] { ran.fetch_add(1); });
    pool.Wait();
  }
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(pool.ThreadsStarted(), 1u);
}

TEST(TaskPool, OneThreadRunsTasksInPostingOrder) {
  TaskPool pool(1);
  Mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    pool.Post([&, i] {
      MutexLock lock(mutex);
      order.push_back(i);
    });
  }
  pool.Wait();
  MutexLock lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskPool, WithoutThreadsTheWaiterRunsTheTasks) {
  TaskPool pool(0);
  std::vector<std::thread::id> ranOn;  // only this thread touches it
  for (int i = 0; i < 3; ++i) pool.Post([&] { ranOn.push_back(std::this_thread::get_id()); });
  EXPECT_TRUE(ranOn.empty());
  pool.Wait();
  EXPECT_EQ(ranOn, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  EXPECT_EQ(pool.ThreadsStarted(), 0u);
}

TEST(TaskPool, WaitCoversTasksPostedByTasks) {
  TaskPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    pool.Post([&] {
      std::this_thread::sleep_for(1ms);
      pool.Post([&] {
        std::this_thread::sleep_for(1ms);
        ran.fetch_add(1);
      });
      ran.fetch_add(1);
    });
  }
  pool.Wait();
  EXPECT_EQ(ran.load(), 20);
}

TEST(TaskPool, DestructionWaitsForPostedTasksAndJoinsItsThreads) {
  std::atomic<int> ran{0};
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    TaskPool pool(4);
    for (int i = 0; i < 40; ++i) {
      pool.Post([&ran, alive] {
        std::this_thread::sleep_for(1ms);
        ran.fetch_add(1);
      });
    }
    alive.reset();
  }
  EXPECT_EQ(ran.load(), 40);
  // The tasks, and what they captured, are gone with the pool.
  EXPECT_TRUE(watch.expired());
  // A pool that never ran a task ends at once.
  { TaskPool idle(4); }
  {
    TaskPool waitedOn(4);
    waitedOn.Post([&] { ran.fetch_add(1); });
    waitedOn.Wait();
  }
  EXPECT_EQ(ran.load(), 41);
}

}  // namespace
}  // namespace azd
