// A shared pointer that one thread replaces while others read it. A reader
// gets a copy of its own, taken under the lock, which stays valid however
// often the slot is replaced afterwards.
//
// Thread-safety: Load and Store may be called from any thread at once.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace azd {

template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> Load() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return value_;
  }
  void Store(std::shared_ptr<T> value) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      value_.swap(value);
    }
    // The old value, if this was its last owner, goes outside the lock.
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<T> value_ GUARDED_BY(mutex_);
};

}  // namespace azd
