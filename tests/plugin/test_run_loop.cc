// A minimal run loop for the C test host: it starts the host interface of the
// loaded plugin library, drains the five queues into lists of printable
// descriptions, and tells the library a refresh is done when the test asks.
// It offers a C interface so that a host written in C can drive it.
//
// It links only the plugin's shared library and uses nothing of the shared
// package but its headers, so it works on the library's own globals.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "plugin/plugin_host.h"

// The C entries the host finds by name: a DLL exports what is marked so.
#ifdef _WIN32
#define TEST_LOOP_API __declspec(dllexport)
#else
#define TEST_LOOP_API __attribute__((visibility("default")))
#endif

namespace {

using namespace azd;

// Bytes that are not plain ASCII, and the separators of the descriptions, as \xHH.
std::string escaped(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c > 0x7e || c == '\\' || c == '|' || c == ',' || c == ';' || c == '[' || c == ']') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string describe(const PluginCommand& c) {
  std::string ids;
  for (const auto& id : c.DeviceIDs) ids += (ids.empty() ? "" : ",") + escaped(id);
  return c.Command + "|size=" + std::to_string(c.Endpoint.Size) + "|plugin=" + escaped(c.Endpoint.PluginID) +
         "|device=" + escaped(c.Endpoint.DeviceID) + "|ids=[" + ids + "]|script=" + escaped(c.Script) +
         "|arg2=" + std::to_string(c.ActionArg2) + "|arg3=" + std::to_string(c.ActionArg3);
}

std::string describe(int terminate) { return std::to_string(terminate); }

std::string describe(const ClientSetting& s) {
  return "name=" + escaped(s.Name) + "|value=" + escaped(s.Value) + "|exists=" + std::to_string(s.Exists) +
         "|checked=" + std::to_string(s.Checked) + "|nolog=" + std::to_string(s.NoLog) +
         "|lastcheck=" + std::to_string(s.LastCheck.time_since_epoch().count());
}

std::string describe(const StoreSetting& s) {
  return "name=" + escaped(s.Name) + "|value=" + escaped(s.Value) + "|date=" + std::to_string(s.EffectiveDate) +
         "|nolog=" + std::to_string(s.NoLog);
}

std::string describe(const std::vector<StoreSetting>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ";" : "") + describe(list[i]);
  return out + "]";
}

class TestHost : public HostServices {
 public:
  explicit TestHost(std::string pluginID) : pluginID_(std::move(pluginID)) {}
  std::vector<std::string> GetCredentialSettingPrefixes() override { return {"_Nimbrel_Credentials_TenantID"}; }
  std::string GetPluginID() override { return pluginID_; }

 private:
  const std::string pluginID_;
};

constexpr int kQueueCount = 5;

struct Loop {
  std::mutex mutex;  // guards received and pending
  std::condition_variable arrived;
  std::vector<std::string> received[kQueueCount];
  std::vector<PluginCommand> pending;  // commands not yet reported as carried out
  std::vector<std::thread> drainers;
};

Loop* loop = nullptr;  // the C host starts and stops the loop from one thread

template <class T>
void drain(BlockingQueue<T>& queue, int index) {
  while (std::optional<T> value = queue.Take()) {
    std::lock_guard guard(loop->mutex);
    loop->received[index].push_back(describe(*value));
    if constexpr (std::is_same_v<T, PluginCommand>) loop->pending.push_back(*value);
    loop->arrived.notify_all();
  }
}

}  // namespace

extern "C" {

// Queues: 0 Commands, 1 Terminate, 2 ClientSettings, 3 StoreSettings,
// 4 AllPluginSettings. Logging goes to logFd at debug level.
TEST_LOOP_API int TestLoopStart(const char* pluginID, uint64_t capacity, int logFd) {
  if (loop != nullptr) return 1;
  SetPluginLogging(LogLevel::Debug, logFd);
  auto store = std::make_shared<PluginStore>();
  store->PluginName = "Nimbrel";
  Result<std::shared_ptr<PluginQueues>> queues = StartPluginHostInterface(
      PluginHostOptions{.services = std::make_shared<TestHost>(pluginID), .store = store, .queueCapacity = capacity});
  if (!queues) return 1;
  loop = new Loop();
  std::shared_ptr<PluginQueues> q = *queues;
  loop->drainers.emplace_back([q] { drain(q->Commands, 0); });
  loop->drainers.emplace_back([q] { drain(q->Terminate, 1); });
  loop->drainers.emplace_back([q] { drain(q->ClientSettings, 2); });
  loop->drainers.emplace_back([q] { drain(q->StoreSettings, 3); });
  loop->drainers.emplace_back([q] { drain(q->AllPluginSettings, 4); });
  return 0;
}

// Waits until queue has delivered at least n messages, or timeoutMs passed;
// gives the number delivered.
TEST_LOOP_API uint64_t TestLoopWaitFor(int queue, uint64_t n, int timeoutMs) {
  std::unique_lock guard(loop->mutex);
  loop->arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                         [&] { return loop->received[queue].size() >= n; });
  return loop->received[queue].size();
}

// Copies the description of message i of queue, zero-terminated; gives its
// length, or -1 when there is no such message or it does not fit.
TEST_LOOP_API int64_t TestLoopMessage(int queue, uint64_t i, char* buf, uint64_t cap) {
  std::lock_guard guard(loop->mutex);
  if (i >= loop->received[queue].size()) return -1;
  const std::string& text = loop->received[queue][i];
  if (text.size() + 1 > cap) return -1;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return static_cast<int64_t>(text.size());
}

// Reports every command received so far as carried out.
TEST_LOOP_API void TestLoopCompleteRefreshes(void) {
  std::vector<PluginCommand> done;
  {
    std::lock_guard guard(loop->mutex);
    done.swap(loop->pending);
  }
  for (const auto& command : done) RefreshCarriedOut(command);
}

TEST_LOOP_API void TestLoopStop(void) {
  if (loop == nullptr) return;
  StopPluginHostInterface();
  for (auto& t : loop->drainers) t.join();
  delete loop;
  loop = nullptr;
}

}  // extern "C"
