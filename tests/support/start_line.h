// Holds threads until a set number have arrived, so that what they do next
// overlaps: std::latch's job. std::latch waits through libstdc++'s atomic
// wait, which in MinGW's libstdc++ 12 can miss its wake-up and sleep for
// ever; a mutex and a condition variable cannot.
#pragma once

#include "base/mutex.h"

namespace azd::testing {

class StartLine {
 public:
  explicit StartLine(int expected) : missing_(expected) {}

  void ArriveAndWait() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (--missing_ <= 0) changed_.NotifyAll();
    while (missing_ > 0) changed_.Wait(mutex_);
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  int missing_ GUARDED_BY(mutex_);
};

}  // namespace azd::testing
