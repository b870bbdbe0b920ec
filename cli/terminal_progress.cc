/*
 * Samples the discovery's counters on a separate thread and turns them into one status line. Each
 * period Run stores a sample in a sliding window and formats the newest against the oldest kept,
 * so the rate follows recent seconds and not the whole run. The destructor sets stopping_, wakes
 * and joins the thread, and only then erases the line, so no late redraw can bring it back.
 */
#include "cli/terminal_progress.h"

#include <cmath>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text_format.h"
#include "log/log.h"
#include "log/status_line.h"
#include "os/env.h"
#include "os/os_services.h"

namespace azd {
namespace {

constexpr size_t kDefaultWidth = 80;

// Rounds up, so a positive remainder never reads 0s: 0.2 gives 1s, 61.5 gives 1m02s, and 3725
// gives 1h02m with the seconds dropped.
std::string FormatDuration(double seconds) {
  const auto total = static_cast<uint64_t>(std::ceil(seconds));
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m{:02}s", total / 60, total % 60);
  return fmt::format("{}h{:02}m", total / 3600, total / 60 % 60);
}

// One decimal below 10 a second, where it still says something.
std::string FormatRate(double perSecond) {
  if (perSecond < 10) return fmt::format("{:.1f}", perSecond);
  return fmt::format("{}", std::llround(perSecond));
}

size_t TerminalWidth(int fd) { return Env::Default()->TerminalWidth(fd).value_or(kDefaultWidth); }

}  // namespace

ProgressSample TakeProgressSample(const DiscoveryProgress& progress, std::chrono::steady_clock::time_point at) {
  ProgressSample sample;
  sample.at = at;
  // Each counter is loaded on its own with relaxed order, so a sample is no consistent snapshot
  // across counters; code that subtracts one counter from another must compare them first.
  sample.machinesFound = progress.machinesFound.load(std::memory_order_relaxed);
  sample.instanceViewsRead = progress.instanceViewsRead.load(std::memory_order_relaxed);
  sample.requestsAnswered = progress.requestsAnswered.load(std::memory_order_relaxed);
  sample.budgetWaits = progress.budgetWaits.load(std::memory_order_relaxed);
  sample.budgetReadsPerSecond = progress.budgetReadsPerSecond.load(std::memory_order_relaxed);
  return sample;
}

std::string FormatProgressLine(const ProgressSample& now, const ProgressSample& earlier, size_t width) {
  const double seconds = std::chrono::duration<double>(now.at - earlier.at).count();
  // The first sample is compared with itself, which gives zero seconds and a rate of 0 instead of
  // a division by zero.
  const double rate =
      seconds > 0 ? static_cast<double>(now.requestsAnswered - earlier.requestsAnswered) / seconds : 0.0;
  // Most telling first: what does not fit the terminal is left out whole.
  std::vector<std::string> fields = {Sprintf("%v machines found", now.machinesFound),
                                     Sprintf("%v instance views read", now.instanceViewsRead),
                                     FormatRate(rate) + " req/s"};
  const bool budgetBound = now.budgetWaits > earlier.budgetWaits && now.budgetReadsPerSecond > 0;
  // The comparison keeps the unsigned subtraction from wrapping. With 500 machines found, 200
  // views read and 12 reads per second, 300 / 12 gives "~25s left".
  if (budgetBound && now.machinesFound > now.instanceViewsRead) {
    const double left = static_cast<double>(now.machinesFound - now.instanceViewsRead) / now.budgetReadsPerSecond;
    fields.push_back("~" + FormatDuration(left) + " left");
  }
  if (now.budgetWaits > 0) fields.push_back(Sprintf("%v read-budget waits", now.budgetWaits));
  // A width of 0 or 1 yields an empty line; subtracting from 0 would wrap to a huge limit.
  const size_t limit = width > 1 ? width - 1 : 0;
  std::string line;
  for (const std::string& field : fields) {
    const size_t needed = line.size() + (line.empty() ? 0 : 2) + field.size();
    // Stops at the first field that does not fit, even if a later one would. At width 40, "120
    // machines found" takes 18 bytes and "80 instance views read" would make 42, over the limit of
    // 39, so the rate is dropped too.
    if (needed > limit) break;
    if (!line.empty()) line += ", ";
    line += field;
  }
  return line;
}

bool ProgressLineWanted(int fd) {
  if (!Env::Default()->IsTerminal(fd)) return false;
  if (GetEnvironmentVariable("AZURE_DISCOVERY_PROGRESS") == "0") return false;
  if (GetEnvironmentVariable("TERM") == "dumb") return false;
  // A console that cannot draw the sequences would show them as text.
  return Env::Default()->EnableTerminalSequences(fd);
}

TerminalProgress::TerminalProgress(int fd, const DiscoveryProgress& progress, Options options)
    : fd_(fd), progress_(progress), options_(options), thread_([this] { Run(); }) {}

TerminalProgress::~TerminalProgress() {
  {
    // Setting the flag under the mutex keeps it from slipping between Run's test and its wait,
    // where the notification would be lost and the join held up until the period ends.
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  stopWait_.NotifyAll();
  if (thread_.joinable()) thread_.join();
  EraseLogStatusLine();
}

void TerminalProgress::Run() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::deque<ProgressSample> window;  // oldest first, spanning about rateWindow
  while (true) {
    {
      MutexLock lock(mutex_);
      // The deadline is fixed before the loop, so an early wake-up waits out the rest of this
      // period, not a new one.
      const Clock::time_point next = Clock::now() + options_.period;
      while (!stopping_ && stopWait_.WaitUntil(mutex_, next)) {
      }
      if (stopping_) return;
    }
    const ProgressSample sample = TakeProgressSample(progress_, Clock::now());
    // The oldest sample goes only when its successor already spans rateWindow, so the base never
    // becomes too recent. Samples exactly 250 ms apart and a 3 s window leave 13.
    window.push_back(sample);
    while (window.size() > 1 && sample.at - window[1].at >= options_.rateWindow) window.pop_front();
    if (sample.at - start < options_.firstDrawAfter) continue;
    // Before the first answer (signing in, say) there is nothing to show.
    if (sample.requestsAnswered == 0 && sample.machinesFound == 0) continue;
    DrawLogStatusLine(fd_, FormatProgressLine(sample, window.front(), TerminalWidth(fd_)));
  }
}

}  // namespace azd
