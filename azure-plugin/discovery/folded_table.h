// FoldedTable: a map from resource IDs to short byte strings, looked up by
// the exact key first and, when that finds nothing, by an ASCII
// case-insensitive match (the last inserted spelling winning). It backs the
// network lookup tables, which hold an entry for every network interface and
// public IP address of a subscription for the whole run, so each entry is
// one allocation holding its key and its value side by side: the key is
// stored once, and the case-insensitive match needs no second, lower-cased
// copy of it (the index hashes and compares the stored key as it folds it).
//
// Spellings of one key that differ only in case form a group: the group's
// first entry sits in the index, links to the others, and names the
// spelling inserted last. Each entry keeps its key's hash: the index would
// otherwise hash a stored key of some 150 bytes again at every step along a
// bucket and at every rehash.
//
// Thread-safety: every operation takes the table's own reader/writer lock
// for one lookup or one insert; any thread may call any of them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/mutex.h"

namespace azd {

class FoldedTable {
 public:
  FoldedTable();
  FoldedTable(const FoldedTable&) = delete;
  FoldedTable& operator=(const FoldedTable&) = delete;

  // Adds key, or replaces the value of a key already there; either way key
  // becomes the spelling its group answers with.
  void Insert(std::string_view key, std::string_view value) EXCLUDES(lock_);
  // The value of exactly this key.
  std::optional<std::string> Get(std::string_view key) const;
  // The value of exactly this key, else that of the last inserted key equal
  // to it without regard to ASCII case, with that key.
  struct Found {
    std::string key;
    std::string value;
  };
  std::optional<Found> Lookup(std::string_view key) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Entry {
    std::unique_ptr<char[]> bytes;  // the key, then the value
    uint32_t keyLength = 0;
    uint32_t valueLength = 0;
    uint32_t nextSpelling = kNone;  // the next entry of the group
    uint32_t lastSpelling = kNone;  // in a group's first entry: the spelling inserted last
    size_t hash = 0;                // FoldHash of the key
    std::string_view Key() const { return {bytes.get(), keyLength}; }
    std::string_view Value() const { return {bytes.get() + keyLength, valueLength}; }
    void Set(std::string_view key, std::string_view value);
  };

  // Hash and equality of the index: over entry numbers, or a key being
  // looked up, always as ASCII lower case.
  struct FoldHash {
    using is_transparent = void;
    const std::deque<Entry>* entries;
    size_t operator()(uint32_t entry) const noexcept { return (*entries)[entry].hash; }
    size_t operator()(std::string_view key) const noexcept { return Of(key); }
    static size_t Of(std::string_view key) noexcept;
  };
  struct FoldEqual {
    using is_transparent = void;
    const std::deque<Entry>* entries;
    std::string_view KeyOf(uint32_t entry) const { return (*entries)[entry].Key(); }
    std::string_view KeyOf(std::string_view key) const { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return Same(KeyOf(a), KeyOf(b));
    }
    // Two entries of one bucket with different hashes differ without a look
    // at their keys.
    bool operator()(uint32_t a, uint32_t b) const noexcept {
      return (*entries)[a].hash == (*entries)[b].hash && Same(KeyOf(a), KeyOf(b));
    }
    static bool Same(std::string_view a, std::string_view b) noexcept;
  };

  // The entry with exactly this key in the group of first, or kNone.
  uint32_t FindSpelling(uint32_t first, std::string_view key) const REQUIRES_SHARED(lock_);

  mutable SharedMutex lock_;
  // Never shrinks; a deque, so that entries do not move as it grows.
  std::deque<Entry> entries_ GUARDED_BY(lock_);
  // The first entry of each group of spellings.
  std::unordered_set<uint32_t, FoldHash, FoldEqual> groups_ GUARDED_BY(lock_);
};

// ASCII lower case, the form in which the table compares keys.
std::string FoldResourceID(std::string_view id);

}  // namespace azd
