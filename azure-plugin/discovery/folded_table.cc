/*
 * Stores each key and value in one entry and finds entries through a hash index that ignores ASCII
 * case. Insert takes the writer lock and extends or updates a group of spellings; Get and Lookup
 * take the reader lock, find the group by folded key, then walk its chain for the exact bytes.
 * They part only when no spelling matches exactly: Get gives up, Lookup falls back to the latest
 * insert.
 */
#include "azure-plugin/discovery/folded_table.h"

#include <cstring>

#include "base/ascii.h"

namespace azd {

std::string FoldResourceID(std::string_view id) {
  std::string out(id);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

size_t FoldedTable::FoldHash::Of(std::string_view key) noexcept {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : key) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of the hash.
    hash ^= static_cast<unsigned char>(LowerAscii(c));
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

bool FoldedTable::FoldEqual::Same(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // From the end: the IDs of one subscription share a prefix of some hundred
  // bytes and differ in the names that end them.
  for (size_t i = a.size(); i-- > 0;) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

void FoldedTable::Entry::Set(std::string_view key, std::string_view value) {
  // Frees the old bytes first, so neither view may point into this entry.
  bytes = std::make_unique_for_overwrite<char[]>(key.size() + value.size());
  std::memcpy(bytes.get(), key.data(), key.size());
  if (!value.empty()) std::memcpy(bytes.get() + key.size(), value.data(), value.size());
  keyLength = static_cast<uint32_t>(key.size());
  valueLength = static_cast<uint32_t>(value.size());
  hash = FoldHash::Of(key);
}

FoldedTable::FoldedTable() : groups_(0, FoldHash{&entries_}, FoldEqual{&entries_}) {}

uint32_t FoldedTable::FindSpelling(uint32_t first, std::string_view key) const {
  for (uint32_t at = first; at != kNone; at = entries_[at].nextSpelling) {
    if (entries_[at].Key() == key) return at;
  }
  return kNone;
}

void FoldedTable::Insert(std::string_view key, std::string_view value) {
  WriterLock guard(lock_);
  const auto group = groups_.find(key);
  if (group != groups_.end()) {
    Entry& first = entries_[*group];
    if (const uint32_t same = FindSpelling(*group, key); same != kNone) {
      entries_[same].Set(key, value);
      first.lastSpelling = same;
      return;
    }
    const auto added = static_cast<uint32_t>(entries_.size());
    // Growing a deque at its end leaves references valid, so first can still be used below.
    Entry& entry = entries_.emplace_back();
    entry.Set(key, value);
    // Links the newcomer right behind the first entry: inserting VM, vm, Vm as entries 0, 1, 2
    // gives the chain 0, 2, 1 with lastSpelling 2.
    entry.nextSpelling = first.nextSpelling;
    first.nextSpelling = added;
    first.lastSpelling = added;
    return;
  }
  const auto added = static_cast<uint32_t>(entries_.size());
  Entry& entry = entries_.emplace_back();
  entry.Set(key, value);
  entry.lastSpelling = added;
  // Must follow Set, because the index reads the entry's stored hash and key.
  groups_.insert(added);
}

std::optional<std::string> FoldedTable::Get(std::string_view key) const {
  ReaderLock guard(lock_);
  const auto group = groups_.find(key);
  if (group == groups_.end()) return std::nullopt;
  const uint32_t same = FindSpelling(*group, key);
  if (same == kNone) return std::nullopt;
  return std::string(entries_[same].Value());
}

std::optional<FoldedTable::Found> FoldedTable::Lookup(std::string_view key) const {
  ReaderLock guard(lock_);
  const auto group = groups_.find(key);
  if (group == groups_.end()) return std::nullopt;
  uint32_t at = FindSpelling(*group, key);
  if (at == kNone) at = entries_[*group].lastSpelling;
  const Entry& entry = entries_[at];
  return Found{std::string(entry.Key()), std::string(entry.Value())};
}

}  // namespace azd
