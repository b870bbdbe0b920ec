// A map from text keys to values of one type, guarded by its own
// reader/writer lock. Get holds the read lock for one lookup; Insert holds
// the write lock for one insert. Keys compare exactly (case-sensitive).
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "common/mutex.h"

namespace azd {

template <class V>
class ThreadSafeMap {
 public:
  // The value and true, or V{} and false when the key is missing.
  std::pair<V, bool> Get(const std::string& key) const EXCLUDES(lock) {
    ReaderLock guard(lock);
    auto it = m.find(key);
    if (it == m.end()) return {V{}, false};
    return {it->second, true};
  }

  void Insert(const std::string& key, V value) EXCLUDES(lock) {
    WriterLock guard(lock);
    m.insert_or_assign(key, std::move(value));
  }

 private:
  mutable SharedMutex lock;
  std::unordered_map<std::string, V> m GUARDED_BY(lock);
};

}  // namespace azd
