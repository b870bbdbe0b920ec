// MachineFeed: the Resource Manager reads of a full discovery, done ahead of
// time and handed out strictly in listing order.
//
// A full discovery must report its machines group by group, page by page and
// machine by machine, yet a sequential walk pays one round trip per page and
// per instance view. The feed lists the machines of the groups and fetches
// every machine's instance view with up to `concurrency` requests in flight,
// the listings the bound allows first and then the earliest views, while the
// single consumer takes the results
// in the order a sequential walk would have met them. Work runs ahead of the
// consumer only as far as `maxRetained` listed-but-unconsumed machines, which
// bounds memory.
//
// A worker sends an instance view's request without waiting for it; the
// answer is parsed and stored where it arrives (the transport's thread), so
// no thread is woken per machine except the consumer waiting for that very
// machine. A retry's wait runs on a worker.
//
// Thread-safety: one consumer thread calls NextPage and TakeInstanceView; the
// workers are internal. The destructor stops the workers after the requests
// they are sending, joins them and waits for the answers still on their way,
// so the clients outlive every use.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/resource_manager.h"
#include "azure-plugin/discovery/azure_discovery.h"
#include "base/error.h"
#include "base/mutex.h"

namespace azd {

// Default number of Resource Manager requests a full discovery keeps in
// flight, and the environment variable that overrides it. Measured on 10,000
// machines at 20 ms a request: 64 was the fastest of 16, 32, 64 and 128 and
// cost about 25 MB more than 16 at its peak; under Resource Manager's read
// budget all four ran at the pace of the budget, since the pacer holds the
// requests back whatever the concurrency.
inline constexpr size_t kDefaultScanConcurrency = 64;
inline constexpr size_t kMaxScanConcurrency = 256;
inline constexpr const char* kScanConcurrencyVariable = "AZURE_DISCOVERY_CONCURRENCY";

// The concurrency of a full discovery: AZURE_DISCOVERY_CONCURRENCY when it is
// a whole number from 1 to 256, otherwise the default. Reads the environment,
// so under the lock the sign-in variables are written under.
size_t ScanConcurrencyFromEnvironment() REQUIRES_SHARED(discoveryLock);

class MachineFeed {
 public:
  struct Page {
    Status error;                          // the page could not be read; the group's listing ends
    std::vector<nlohmann::json> machines;  // the page's `value`, in order
    bool last = true;                      // no page follows in this group
  };

  MachineFeed(const arm::VirtualMachinesClient& vmClient, std::vector<std::string> groups, size_t concurrency,
              size_t maxRetained);
  ~MachineFeed();
  MachineFeed(const MachineFeed&) = delete;
  MachineFeed& operator=(const MachineFeed&) = delete;

  // The next page of the given group, waiting for it. Groups are consumed in
  // order, and a group's pages in order; the previous page's instance views
  // must all have been taken first.
  Page NextPage(size_t group);

  // The instance view of machine `index` of the page last returned for the
  // group, waiting for it: the answer, or an empty object when the request
  // failed.
  nlohmann::json TakeInstanceView(size_t group, size_t index);

  // Every page of every group has been listed without error, so no page the
  // consumer has still to take is a failed one.
  bool AllListed() const { return allListed_.load(std::memory_order_acquire); }

 private:
  // Work is ordered like the consumer needs it: group, page, then the page's
  // listing before its machines' instance views.
  enum class Kind { List = 0, InstanceView = 1 };
  using Key = std::tuple<size_t, size_t, int, size_t>;  // group, page, kind, machine

  struct PageSlot {
    bool done = false;
    Page page;                                          // moved out when handed to the consumer
    std::vector<std::string> names;                     // the machines' names, for their instance views
    std::vector<std::optional<nlohmann::json>> views;  // filled as instance views arrive
  };
  struct GroupSlot {
    std::optional<arm::ListPager> pager;  // made by the first listing task
    std::deque<PageSlot> pages;           // pages not yet fully consumed; front is page `firstPage`
    size_t firstPage = 0;
  };

  void Work() EXCLUDES(mutex_);
  bool MayStart(const Key& key) const REQUIRES(mutex_);
  // The earliest task a worker may start now, if any.
  std::optional<Key> Choose() const REQUIRES(mutex_);
  // Runs step on a worker, or at once (dropped) when the feed stops.
  void Post(arm::Pipeline::Step step) EXCLUDES(mutex_);
  // Only the task listing a group's page touches the group's pager: the next
  // page is queued only after this one has been stored.
  void RunList(size_t group, size_t page, std::optional<arm::ListPager>& pager) EXCLUDES(mutex_);
  void StartInstanceView(size_t group, size_t page, size_t machine, const std::string& vmName) EXCLUDES(mutex_);
  // Stores an instance view that arrived, where it arrived.
  void StoreInstanceView(size_t group, size_t page, size_t machine, nlohmann::json view) EXCLUDES(mutex_);
  PageSlot& Slot(size_t group, size_t page) REQUIRES(mutex_);

  const arm::VirtualMachinesClient& vmClient_;
  const std::vector<std::string> groups_;
  const size_t maxRetained_;
  const size_t maxInFlight_;  // listings and instance views
  const arm::Pipeline::Poster post_;  // where the instance views' retries wait

  Mutex mutex_;
  CondVar workReady_;
  CondVar resultReady_;
  CondVar drained_;  // the last view in flight arrived while stopping
  // Tasks whose inputs exist, earliest first, listings and instance views apart.
  std::set<Key> readyListings_ GUARDED_BY(mutex_);
  std::set<Key> readyViews_ GUARDED_BY(mutex_);
  std::deque<arm::Pipeline::Step> steps_ GUARDED_BY(mutex_);  // posted: run before any task
  size_t viewsInFlight_ GUARDED_BY(mutex_) = 0;     // instance views sent, answers not yet stored
  // Work waits for requests in flight to arrive, with every idle worker asleep.
  bool roomHeldBack_ GUARDED_BY(mutex_) = false;
  std::vector<GroupSlot> slots_ GUARDED_BY(mutex_);
  size_t consumerGroup_ GUARDED_BY(mutex_) = 0;     // the group the consumer reads
  size_t consumerPage_ GUARDED_BY(mutex_) = 0;      // pages of that group handed out so far
  size_t retained_ GUARDED_BY(mutex_) = 0;          // machines listed but not yet taken by the consumer
  size_t listingsInFlight_ GUARDED_BY(mutex_) = 0;  // listing requests sent, answers not yet stored
  // The most machines seen on one page, to foresee a listing's weight.
  size_t largestPage_ GUARDED_BY(mutex_) = 0;
  // A listing waits for room under the bound, with every idle worker asleep.
  bool listingHeldBack_ GUARDED_BY(mutex_) = false;
  // The machine of the consumer's page whose instance view the consumer
  // sleeps on, if it does. Views arrive in any order, and waking the
  // consumer for one it does not wait for costs two thread switches for
  // nothing.
  std::optional<size_t> awaitedMachine_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  size_t groupsListed_ GUARDED_BY(mutex_) = 0;  // groups whose last page came back without error
  std::atomic<bool> allListed_{false};           // set once groupsListed_ is every group

  std::vector<std::thread> workers_;  // last: started once everything above exists
};

}  // namespace azd
