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
    : vmClient_(vmClient), groups_(std::move(groups)), maxRetained_(std::max<size_t>(maxRetained, 1)) {
  slots_.resize(groups_.size());
  for (size_t g = 0; g < groups_.size(); ++g) ready_.insert({g, 0, static_cast<int>(Kind::List), 0});
  const size_t workers = std::max<size_t>(concurrency, 1);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

MachineFeed::~MachineFeed() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    ready_.clear();
  }
  workReady_.NotifyAll();
  for (auto& worker : workers_) worker.join();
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
  if (kind == static_cast<int>(Kind::InstanceView) || group <= consumerGroup_) return true;
  // Until a page has come back its weight is unknown; counting it as the
  // whole bound lets one listing find it out instead of one per idle worker,
  // each of which could bring a full page past the bound.
  const size_t expected = largestPage_ > 0 ? largestPage_ : maxRetained_;
  return retained_ + (listingsInFlight_ + 1) * expected <= maxRetained_;
}

void MachineFeed::Work() {
  MutexLock lock(mutex_);
  while (true) {
    if (stopping_) return;
    // The earliest task that may start. A listing held back by the bound
    // holds back every later listing too, but not the instance views queued
    // behind it.
    auto chosen = ready_.begin();
    if (chosen != ready_.end() && !MayStart(*chosen)) {
      chosen = std::find_if(std::next(chosen), ready_.end(),
                            [](const Key& k) { return std::get<2>(k) == static_cast<int>(Kind::InstanceView); });
    }
    if (chosen == ready_.end()) {
      // Only a listing held back by the bound can wait here with work
      // ready; the consumer's taking of a machine may release it.
      listingHeldBack_ = !ready_.empty();
      workReady_.Wait(mutex_);
      continue;
    }
    const auto [group, page, kind, machine] = *chosen;
    ready_.erase(chosen);
    if (kind == static_cast<int>(Kind::List)) {
      ++listingsInFlight_;
      std::optional<arm::ListPager>& pager = slots_[group].pager;
      lock.Unlock();
      RunList(group, page, pager);
    } else {
      const std::string vmName = Slot(group, page).names[machine];
      lock.Unlock();
      RunInstanceView(group, page, machine, vmName);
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
    for (size_t i = 0; i < count; ++i) ready_.insert({group, page, static_cast<int>(Kind::InstanceView), i});
    if (result.error.ok() && !result.last) ready_.insert({group, page + 1, static_cast<int>(Kind::List), 0});
    slot.page = std::move(result);
    slot.done = true;
  }
  workReady_.NotifyAll();
  resultReady_.NotifyAll();
}

void MachineFeed::RunInstanceView(size_t group, size_t page, size_t machine, const std::string& vmName) {
  // A failed request still yields a record, made from an empty view.
  nlohmann::json view = nlohmann::json::object();
  try {
    auto answer = vmClient_.InstanceView(groups_[group], vmName, &InstanceViewShape());
    if (answer) view = std::move(*answer);
  } catch (const std::exception&) {
  }
  bool awaited = false;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    Slot(group, page).views[machine] = std::move(view);
    awaited = group == consumerGroup_ && page + 1 == consumerPage_ && awaitedMachine_ == machine;
  }
  if (awaited) resultReady_.NotifyOne();
}

MachineFeed::Page MachineFeed::NextPage(size_t group) {
  MutexLock lock(mutex_);
  if (group != consumerGroup_) {
    slots_[consumerGroup_].pages.clear();
    slots_[consumerGroup_].pager.reset();
    consumerGroup_ = group;
    consumerPage_ = 0;
    workReady_.NotifyAll();  // the new group's listings may go ahead now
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
    releases = std::exchange(listingHeldBack_, false);
  }
  // One machine's room lets one listing go ahead at most, and only when one
  // waits for room: waking an idle worker for nothing would cost two thread
  // switches per machine.
  if (releases) workReady_.NotifyOne();
  return view;
}

}  // namespace azd
