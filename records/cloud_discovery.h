// The interface of a cloud back end, as the command-line driver and a plugin
// host see it. Implementations must be safe for concurrent calls: a command
// file runs several discoveries at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "command/command.h"
#include "command/command_result.h"
#include "records/instance.h"

namespace azd {

class InstanceCache;

struct ScanResult {
  std::vector<InstancePtr> instances;
  Status error;
};

struct MultipleInstancesResult {
  std::vector<InstancePtr> instances;
  std::vector<std::string> notFound;
  Status error;
};

struct SingleInstanceResult {
  InstancePtr instance;  // null when none was found
  Status error;
};

struct ActionCommandResult {
  InstancePtr instance;
  CommandResult result;
  Status error;
};

// What a full discovery does with each record as soon as it is made, before
// the next one: the form the discovery holds it in until it returns, so a
// caller can take a record's bytes off the discovery's hands (to a file, say)
// instead of having it held to the end. Called on the discovery's thread, in
// the order of the records it returns.
class RecordKeeper {
 public:
  virtual ~RecordKeeper() = default;
  virtual InstancePtr Keep(const Instance& record) = 0;
  // Called at most once, on the discovery's thread, when nothing can fail
  // the discovery any more: it will return every record kept, before and
  // after this call, and no error. What a caller does with the records of a
  // successful discovery it may do from now on.
  virtual void Settled() {}
};

class CloudDiscovery {
 public:
  virtual ~CloudDiscovery() = default;
  virtual ActionCommandResult ExecuteActionCommand(const std::string& a, const std::string& b, const std::string& c,
                                                   const std::string& d) = 0;
  virtual Result<std::string> GetCredentialSetLabelForCLI() = 0;
  virtual InstanceCache* GetInstanceCache() = 0;
  virtual Result<uint64_t> GetLastCredentialsUpdate(const std::string& label) = 0;
  virtual MultipleInstancesResult GetMultipleInstances(const std::vector<std::string>& ids,
                                                       const std::string& label) = 0;
  virtual SingleInstanceResult GetSingleInstance(const std::string& id, const std::string& label) = 0;
  virtual void InitializePluginCommandMap() = 0;
  virtual Status InitializeScans() = 0;
  virtual ScanResult Scan(const std::string& label) = 0;
  // Scan, each record passed through keeper as it is made. A back end that
  // makes its records in one go at the end hands them over then.
  virtual ScanResult Scan(const std::string& label, RecordKeeper& keeper);
};

}  // namespace azd
