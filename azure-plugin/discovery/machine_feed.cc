#include "azure-plugin/discovery/machine_feed.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "azure-plugin/discovery/azure_instance.h"
#include "azure-plugin/discovery/json_fields.h"
#include "base/progress.h"
#include "os/os_services.h"

namespace azd {

size_t ScanConcurrencyFromEnvironment() {
  const std::optional<std::string> text = GetEnvironmentVariable(kScanConcurrencyVariable);
  if (!text) return kDefaultScanConcurrency;
  const std::string_view view(*text);
  size_t value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value < 1 || value > kMaxScanConcurrency) {
    return kDefaultScanConcurrency;
  }
  return value;
}


MachineFeed::MachineFeed(const arm::VirtualMachinesClient& vmClient, std::vector<std::string> groups,
                         size_t concurrency, size_t maxRetained)
    : vmClient_(vmClient),
      groups_(std::move(groups)),
      maxRetained_(std::max<size_t>(maxRetained, 1)),
      maxInFlight_(std::max<size_t>(concurrency, 1)),
      post_([this](arm::Pipeline::Step step) { Post(std::move(step)); }) {
  slots_.resize(groups_.size());
  allListed_.store(groups_.empty(), std::memory_order_release);
  for (size_t g = 0; g < groups_.size(); ++g) readyListings_.insert({g, 0, static_cast<int>(Kind::List), 0});
  const size_t workers = std::max<size_t>(concurrency, 1);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

MachineFeed::~MachineFeed() {
  std::deque<arm::Pipeline::Step> dropped;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    readyListings_.clear();
    readyViews_.clear();
  }
  workReady_.NotifyAll();
  for (auto& worker : workers_) worker.join();
  {
    MutexLock lock(mutex_);
    dropped.swap(steps_);
  }
  // Each ends its request, whose answer then arrives like any other.
  for (auto& step : dropped) step(false);
  MutexLock lock(mutex_);
  while (viewsInFlight_ > 0) drained_.Wait(mutex_);
}

void MachineFeed::Post(arm::Pipeline::Step step) {
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      steps_.push_back(std::move(step));
      workReady_.NotifyOne();
      return;
    }
  }
  step(false);
}

MachineFeed::PageSlot& MachineFeed::Slot(size_t group, size_t page) {
  GroupSlot& slot = slots_[group];
  const size_t index = page - slot.firstPage;
  while (slot.pages.size() <= index) slot.pages.emplace_back();
  return slot.pages[index];
}

// Listings of the groups the consumer has reached always go ahead, or it
// would wait forever; listings of later groups only while the machines
// already held, plus those the listings in flight will probably bring, stay
// under the bound.
bool MachineFeed::MayStart(const Key& key) const {
  const auto [group, page, kind, machine] = key;
  if (viewsInFlight_ + listingsInFlight_ >= maxInFlight_) return false;
  if (kind == static_cast<int>(Kind::InstanceView) || group <= consumerGroup_) return true;
  // Until a page has come back its weight is unknown; counting it as the
  // whole bound lets one listing find it out instead of one per idle worker,
  // each of which could bring a full page past the bound.
  const size_t expected = largestPage_ > 0 ? largestPage_ : maxRetained_;
  return retained_ + (listingsInFlight_ + 1) * expected <= maxRetained_;
}

// A listing held back by the bound holds back every later listing too, but
// not the instance views queued behind it. A listing that may start goes
// first: the listings are few beside the views, and once the last one is in,
// nothing can fail the discovery any more (AllListed), which the consumer
// may act on well before the last view arrives.
std::optional<MachineFeed::Key> MachineFeed::Choose() const {
  if (!readyListings_.empty() && MayStart(*readyListings_.begin())) return *readyListings_.begin();
  if (!readyViews_.empty() && MayStart(*readyViews_.begin())) return *readyViews_.begin();
  return std::nullopt;
}

void MachineFeed::Work() {
  MutexLock lock(mutex_);
  while (true) {
    if (stopping_) return;
    if (!steps_.empty()) {
      arm::Pipeline::Step step = std::move(steps_.front());
      steps_.pop_front();
      lock.Unlock();
      step(true);
      lock.Lock();
      continue;
    }
    const std::optional<Key> chosen = Choose();
    if (!chosen) {
      // The consumer's taking of a machine may release a listing held back
      // by the bound, an arriving view the work held back by the requests in
      // flight.
      listingHeldBack_ = !readyListings_.empty();
      roomHeldBack_ = !readyViews_.empty() || !readyListings_.empty();
      workReady_.Wait(mutex_);
      continue;
    }
    const auto [group, page, kind, machine] = *chosen;
    if (kind == static_cast<int>(Kind::List)) {
      readyListings_.erase(*chosen);
      ++listingsInFlight_;
      // A listing holds its worker until the whole answer is in, while views
      // leave theirs at once, so another worker is woken for whatever may
      // start besides. Workers are woken one at a time, never all: most of
      // them idle while the views are in flight.
      if (Choose()) workReady_.NotifyOne();
      std::optional<arm::ListPager>& pager = slots_[group].pager;
      lock.Unlock();
      RunList(group, page, pager);
    } else {
      readyViews_.erase(*chosen);
      ++viewsInFlight_;
      const std::string vmName = Slot(group, page).names[machine];
      lock.Unlock();
      StartInstanceView(group, page, machine, vmName);
    }
    lock.Lock();
  }
}

void MachineFeed::RunList(size_t group, size_t page, std::optional<arm::ListPager>& pager) {
  Page result;
  try {
    if (!pager) pager.emplace(vmClient_.NewListPager(groups_[group]));
    std::vector<nlohmann::json> machines;
    auto read =
        pager->NextPage([&](nlohmann::json& vm) { machines.push_back(std::move(vm)); }, &VirtualMachineShape());
    if (!read) {
      result.error = read.error();
    } else {
      result.machines = std::move(machines);
      result.last = !pager->More();
    }
  } catch (const std::exception& e) {
    result = Page{Error(e.what()), {}, true};
  }

  std::vector<std::string> names;
  names.reserve(result.machines.size());
  for (const auto& vm : result.machines) names.push_back(TextAt(vm, {"name"}).value_or(""));

  {
    MutexLock lock(mutex_);
    --listingsInFlight_;
    if (stopping_) return;
    PageSlot& slot = Slot(group, page);
    const size_t count = result.machines.size();
    ProcessDiscoveryProgress().machinesFound.fetch_add(count, std::memory_order_relaxed);
    slot.names = std::move(names);
    slot.views.resize(count);
    retained_ += count;
    largestPage_ = std::max(largestPage_, count);
    for (size_t i = 0; i < count; ++i) readyViews_.insert({group, page, static_cast<int>(Kind::InstanceView), i});
    if (result.error.ok() && !result.last) readyListings_.insert({group, page + 1, static_cast<int>(Kind::List), 0});
    if (result.error.ok() && result.last && ++groupsListed_ == groups_.size()) {
      allListed_.store(true, std::memory_order_release);
    }
    slot.page = std::move(result);
    slot.done = true;
  }
  // This worker goes on with what the page made ready; a listing that may
  // start besides gets a worker of its own from there (Work).
  resultReady_.NotifyAll();
}

void MachineFeed::StartInstanceView(size_t group, size_t page, size_t machine, const std::string& vmName) {
  // A failed request still yields a record, made from an empty view. The
  // start throws only before the request has begun, and then its completion
  // never runs.
  try {
    vmClient_.StartInstanceView(groups_[group], vmName, &InstanceViewShape(), post_,
                                [this, group, page, machine](Result<nlohmann::json> answer) {
                                  StoreInstanceView(group, page, machine,
                                                    answer ? std::move(*answer) : nlohmann::json::object());
                                });
  } catch (const std::exception&) {
    StoreInstanceView(group, page, machine, nlohmann::json::object());
  }
}

void MachineFeed::StoreInstanceView(size_t group, size_t page, size_t machine, nlohmann::json view) {
  // Woken under the lock: once the count is down the destructor may go on,
  // and nothing of the feed may be touched after the lock is let go.
  MutexLock lock(mutex_);
  --viewsInFlight_;
  if (stopping_) {
    if (viewsInFlight_ == 0) drained_.NotifyAll();
    return;
  }
  Slot(group, page).views[machine] = std::move(view);
  if (group == consumerGroup_ && page + 1 == consumerPage_ && awaitedMachine_ == machine) resultReady_.NotifyOne();
  // Once an eighth of the requests have room again, not at every arrival: a
  // worker then sends that many in one go instead of waking once per view.
  if (roomHeldBack_ && viewsInFlight_ + listingsInFlight_ + std::max<size_t>(1, maxInFlight_ / 8) <= maxInFlight_) {
    roomHeldBack_ = false;
    workReady_.NotifyOne();
  }
}

MachineFeed::Page MachineFeed::NextPage(size_t group) {
  MutexLock lock(mutex_);
  if (group != consumerGroup_) {
    slots_[consumerGroup_].pages.clear();
    slots_[consumerGroup_].pager.reset();
    consumerGroup_ = group;
    consumerPage_ = 0;
    workReady_.NotifyOne();  // the new group's listings may go ahead now; each wakes the next
  } else if (consumerPage_ > 0) {
    slots_[group].pages.pop_front();  // every view of it has been taken
    ++slots_[group].firstPage;
  }
  while (!Slot(group, consumerPage_).done) resultReady_.Wait(mutex_);
  Page page = std::move(Slot(group, consumerPage_).page);
  ++consumerPage_;
  return page;
}

nlohmann::json MachineFeed::TakeInstanceView(size_t group, size_t index) {
  nlohmann::json view;
  bool releases = false;
  {
    MutexLock lock(mutex_);
    PageSlot& slot = Slot(group, consumerPage_ - 1);
    if (!slot.views[index].has_value()) {
      awaitedMachine_ = index;
      while (!slot.views[index].has_value()) resultReady_.Wait(mutex_);
      awaitedMachine_.reset();
    }
    view = std::move(*slot.views[index]);
    slot.views[index].reset();
    --retained_;
    releases = listingHeldBack_ && !readyListings_.empty() && MayStart(*readyListings_.begin());
    if (releases) listingHeldBack_ = false;
  }
  // One machine's room lets one listing go ahead at most, and only when one
  // waits for room and now has it: waking an idle worker for nothing would
  // cost two thread switches per machine.
  if (releases) workReady_.NotifyOne();
  return view;
}

}  // namespace azd
