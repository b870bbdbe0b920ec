// A CloudDiscovery test double: answers from fixed tables and appends one line
// per call to a calls file (whole lines, so concurrent calls stay readable).
#pragma once

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "log/perf_log.h"
#include "records/cloud_discovery.h"

namespace azd::testing {

class FakeRecord : public Instance {
 public:
  FakeRecord(std::string id, std::string fileName, bool terminated = false)
      : id_(std::move(id)), fileName_(std::move(fileName)), terminated_(terminated) {}
  std::string GetDeviceID() const override { return id_; }
  Hardware GetHardware() const override { return {}; }
  std::string GetUniqueFileName() const override { return fileName_; }
  bool IsNull() const override { return false; }
  bool IsTerminated() const override { return terminated_; }
  nlohmann::ordered_json ToJSON() const override {
    return {{"device id", id_}, {"terminated", terminated_}, {"tags", nlohmann::ordered_json::array()}};
  }

 private:
  std::string id_, fileName_;
  bool terminated_;
};

inline InstancePtr Record(std::string id, bool terminated = false) {
  return std::make_shared<FakeRecord>(id, id, terminated);
}

class FakeDiscovery : public CloudDiscovery {
 public:
  explicit FakeDiscovery(std::string callsFile) : callsFile_(std::move(callsFile)) {}

  Result<std::string> label = std::string("lab");
  ScanResult scan;
  std::map<std::string, SingleInstanceResult> singles;  // by ID; others give no record
  MultipleInstancesResult multiple;
  bool perfLineInScan = false;  // Scan writes PerfDebugf("%v of %v", 2, 5)
  // Called after the keeper has taken each record, while the scan still runs.
  std::function<void(const Instance&)> onKept = [](const Instance&) {};
  // The keeper is told the discovery is settled once it has taken this many
  // records; never when absent.
  std::optional<size_t> settleAfter;

  ActionCommandResult ExecuteActionCommand(const std::string&, const std::string&, const std::string&,
                                           const std::string&) override {
    return {};
  }
  Result<std::string> GetCredentialSetLabelForCLI() override {
    Call("GetCredentialSetLabelForCLI");
    return label;
  }
  InstanceCache* GetInstanceCache() override { return nullptr; }
  Result<uint64_t> GetLastCredentialsUpdate(const std::string&) override { return 0; }
  MultipleInstancesResult GetMultipleInstances(const std::vector<std::string>& ids, const std::string& label) override {
    std::string line = "GetMultipleInstances [";
    for (size_t i = 0; i < ids.size(); ++i) line += (i ? " " : "") + GoQuote(ids[i]);
    Call(line + "] " + label);
    return multiple;
  }
  SingleInstanceResult GetSingleInstance(const std::string& id, const std::string& label) override {
    Call("GetSingleInstance " + GoQuote(id) + " " + label);
    auto it = singles.find(id);
    return it == singles.end() ? SingleInstanceResult{} : it->second;
  }
  void InitializePluginCommandMap() override {}
  Status InitializeScans() override { return std::nullopt; }
  ScanResult Scan(const std::string& label) override {
    Call("Scan " + label);
    if (perfLineInScan) PerfDebugf("%v of %v", 2, 5);
    return scan;
  }
  ScanResult Scan(const std::string& label, RecordKeeper& keeper) override {
    ScanResult kept = Scan(label);
    size_t count = 0;
    for (InstancePtr& record : kept.instances) {
      record = keeper.Keep(*record);
      if (++count == settleAfter) keeper.Settled();
      onKept(*record);
    }
    return kept;
  }

 private:
  void Call(const std::string& text) const {
    const std::string line = text + "\n";
#ifdef _WIN32
    // The C runtime's O_APPEND moves to the end before each write.
    const int fd = ::_open(callsFile_.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, 0644);
    if (fd >= 0) {
      (void)::_write(fd, line.data(), static_cast<unsigned>(line.size()));
      ::_close(fd);
    }
#else
    const int fd = ::open(callsFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::write(fd, line.data(), line.size());
      ::close(fd);
    }
#endif
  }

  std::string callsFile_;
};

}  // namespace azd::testing
