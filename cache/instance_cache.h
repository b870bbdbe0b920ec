// The instance cache: a SQLite file that remembers, for every VM a full
// discovery found and every credentials label it was found under, the VM's
// resource group and name, so that a later run can fetch one VM directly.
//
// Tables (every value is written and read as text):
//   Discovery (Id, Label, Region, Spare, Date)  unique over (Id, Label)
//   Instances (VmId, ResGrp, VmName, Label)     unique over VmId; Label is
//                                                the comma-separated label list
// Opening creates a missing table; a file that is not a SQLite database or
// whose tables lack a column or a uniqueness constraint is an error and is
// left untouched.
//
// Thread-safety: an InstanceCache is a cheap copyable view; copies share the
// database handle and the lock. Every operation may be called from several
// threads at once: each borrows its own connection from the handle's pool.
// Updates take Mutex for writing, so two updates of one process never overlap;
// lookups take no lock of the cache (their callers hold discoveryLock for
// reading, full discovery holds it for writing around its updates). Between
// processes SQLite's file locks apply, with a busy wait of up to 5000 ms.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace azd {

// One discovered VM as full discovery reports it to the cache.
struct DiscoveryData {
  std::string Id;      // the VM ID
  std::string Label;   // the credentials label of the discovery
  std::string Region;  // the resource group the VM was found in
  std::string Spare;   // the VM's resource name
  std::string Date;    // seconds since 1970-01-01 UTC, in decimal
};

// The pool of connections to one cache file; defined in instance_cache.cc.
class CacheDatabase;

class InstanceCache {
 public:
  std::string Filename;                       // the path it was opened with
  std::shared_ptr<CacheDatabase> Db;          // shared by every copy
  std::shared_ptr<std::shared_mutex> Mutex;   // taken for writing by updates

  // Stores one batch in one transaction; any failure rolls the whole batch
  // back and is returned with SQLite's message.
  Status UpdateCacheWithDiscoveryData(const std::vector<DiscoveryData>& batch) const;

  // Closes the database handle (every copy's). Later operations fail.
  Status Close() const;

  // Creates the tables that are missing, then checks that both fit.
  Status CreateIfNotExists() const;

  // Closes the idle connections of the pool, giving back their memory; the
  // handle stays usable and opens connections again when needed.
  Status CleanUp() const;

 protected:
  // Runs one query with text parameters and reads the first row's first
  // `columns` columns as text; absent when the query gives no row.
  Result<std::optional<std::vector<std::string>>> QueryFirstRow(std::string_view sql,
                                                                std::initializer_list<std::string_view> params,
                                                                int columns) const;
};

// Opens the cache file at path, creating the file and its tables when they
// are missing. The read-only request is accepted but the file is opened for
// reading and writing either way: full discovery writes through the handle
// that discovery by ID opens with the request set.
Result<InstanceCache> NewInstanceCache(const std::string& path, bool readOnly);

// As NewInstanceCache, but gives the cache also when the file cannot be used,
// so that a caller can keep it and let every later statement report the
// failure (the process-wide Azure cache does this).
InstanceCache OpenInstanceCache(const std::string& path, bool readOnly, Status& error);

// Splits a stored label list at every "," (empty pieces included) and trims
// white space around each piece.
std::vector<std::string> SplitLabelList(std::string_view list);

}  // namespace azd
