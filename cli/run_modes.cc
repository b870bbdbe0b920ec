/*
 * Picks one discovery mode from the options, runs it and hands the records it finds to the record
 * files. CliRun first stores the discovery and its credentials label in two globals; the refresh
 * functions read both, so they work only once CliRun has set them. A command file goes through the
 * same refresh functions, with its commands running as concurrent tasks on the one shared
 * discovery. Timestamp 0 marks a direct run and a positive one a command-file run, which decides
 * the output directory.
 */
#include "cli/run_modes.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "cli/cli_options.h"
#include "cli/record_files.h"
#include "cli/startup.h"
#include "log/log.h"
#include "log/perf_log.h"
#include "os/os_services.h"

namespace azd {

// Not owned: CliRun points it at its caller's object, which must outlive every task.
CloudDiscovery* cliCloudDiscovery = nullptr;
// Written once, before any command-file task starts, so the tasks read it without a lock.
std::string cliCredentialsLabel;

namespace {

// A final line feed yields one more, empty, line: "a\nb\n" gives "a", "b" and "". Empty content
// gives one empty line, so the result is never empty.
std::vector<std::string> SplitLines(std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(content.substr(start, end - start));
  }
  lines.emplace_back(content.substr(start));
  return lines;
}

}  // namespace

void CliRun(CloudDiscovery& discovery) {
  getArguments();
  cliCloudDiscovery = &discovery;

  Result<std::string> label = discovery.GetCredentialSetLabelForCLI();
  if (!label) {
    LogErrorf("Unable to retrieve the credential set label: %v", label.error());
    EndWithStatus(6);
  }
  // Relies on EndWithStatus not returning, since a failed label holds no value to move.
  cliCredentialsLabel = std::move(*label);

  if (cliOptions.perfLog) {
    LogDebug("Performance log is enabled");
    perfLogEnabled = true;
  }

  Status result;
  // The order sets precedence when several options are given: with -f and -d both present, only
  // the command file runs. With none of them, a full discovery runs.
  if (!cliOptions.commandFile.empty()) {
    result = refresfFromCommandFile();
  } else if (cliOptions.discoverAll) {
    result = refreshAll(0, 0);
  } else if (!cliOptions.instancesFile.empty()) {
    result = refreshMultipleDevices(cliOptions.instancesFile, 0, 0);
  } else if (!cliOptions.deviceID.empty()) {
    result = refreshSingleDevice(cliOptions.deviceID, 0, 0);
  } else {
    result = refreshAll(0, 0);
  }
  if (!result.ok()) {
    LogErrorf("Discovery returned error: '%v'", result);
    EndWithStatus(5);
  }
  LogInfo(ProgramName() + " ends");
}

Status refreshAll(int64_t timestamp, int64_t index) {
  LogInfo("Starting global discovery");
  // The records go to their files while the discovery runs when the
  // directory is -o itself, which exists before the run; a command-file
  // line's own directory is made only once its discovery has succeeded, so
  // its records wait in memory.
  std::optional<RecordDirectory> early;
  if (timestamp <= 0) {
    early = OutputDirectory(timestamp, index);
    if (early && !early->opened) early.reset();  // the old way reports the error on each record
  }
  // Declared after the directory it refers to, so it is destroyed first.
  std::optional<RecordSpool> spool;
  if (early) spool.emplace(*early);
  ScanResult scan =
      spool ? cliCloudDiscovery->Scan(cliCredentialsLabel, *spool) : cliCloudDiscovery->Scan(cliCredentialsLabel);
  if (!scan.error.ok()) {
    LogErrorf("Error discovering: %v\n", scan.error);
    return scan.error;
  }
  LogInfo("Discovery done");
  // Without a spool, the records are written here in one go: for a command-file line, or when -o
  // could not be opened and each record has to report that.
  if (spool) {
    spool->WriteAll(scan.instances, WritingLine::Capitalised);
  } else if (const auto dir = OutputDirectory(timestamp, index)) {
    for (const InstancePtr& record : scan.instances) {
      // The same choice WriteAll makes for spooled records: terminated machines are left out
      // unless -st is given.
      if (!record || (!cliOptions.showTerminated && record->IsTerminated())) continue;
      WriteRecord(*record, *dir, WritingLine::Capitalised);
    }
  }
  return std::nullopt;
}

Status refreshSingleDevice(const std::string& id, int64_t timestamp, int64_t index) {
  LogInfof("Starting to discover the device with id '%v'", id);
  SingleInstanceResult single = cliCloudDiscovery->GetSingleInstance(id, cliCredentialsLabel);
  if (!single.error.ok()) {
    LogErrorf("Error discovering: %v\n", single.error);
    return single.error;
  }
  // Logged as an error yet returned as success, so neither the exit status nor a command file's
  // error count changes.
  if (!single.instance) {
    LogError("Nil instance returned\n");
    return std::nullopt;
  }
  LogInfo("Discovery done");
  // No -st test here: a machine asked for by ID is written even when terminated.
  if (const auto dir = OutputDirectory(timestamp, index)) WriteRecord(*single.instance, *dir, WritingLine::LowerCase);
  return std::nullopt;
}

Status refreshMultipleDevices(const std::string& path, int64_t timestamp, int64_t index) {
  const std::vector<std::string> ids = getInstancesFromFile(path);
  LogInfof("Starting to discover '%v' instances", ids.size());
  MultipleInstancesResult multiple = cliCloudDiscovery->GetMultipleInstances(ids, cliCredentialsLabel);
  if (!multiple.error.ok()) {
    LogErrorf("Error discovering: %v\n", multiple.error);
    return multiple.error;
  }
  if (multiple.instances.empty()) {
    LogError("No instance found\n");
    return std::nullopt;
  }
  LogInfof("Discovery done; returned %v instances from %v instance IDs", multiple.instances.size(), ids.size());
  if (const auto dir = OutputDirectory(timestamp, index)) {
    for (const InstancePtr& record : multiple.instances) {
      if (record) WriteRecord(*record, *dir, WritingLine::LowerCase);
    }
  }
  return std::nullopt;
}

std::vector<std::string> getInstancesFromFile(const std::string& path) {
  Result<std::string> content = ReadRegularFile(path, kMaxInstancesFileBytes);
  if (!content) {
    LogErrorf("Unable to open file: '%v', error: %v\n", path, content.error());
    EndWithStatus(4);
  }
  std::vector<std::string> lines = SplitLines(*content);
  // Also catches an empty file, which splits into one empty line. Empty lines among real IDs stay
  // in the list and in the logged count.
  if (std::ranges::all_of(lines, &std::string::empty)) {
    LogErrorf("The input file '%v' does not contain instance IDs", path);
    EndWithStatus(4);
  }
  LogDebugf("Got '%v' instance IDs from input file '%v'", lines.size(), path);
  return lines;
}

Status refresfFromCommandFile() {
  const std::string& path = cliOptions.commandFile;
  Result<std::string> content = ReadRegularFile(path, kMaxCommandFileBytes);
  if (!content) {
    LogErrorf("Unable to open file: '%v', error: %v\n", path, content.error());
    EndWithStatus(4);
  }
  std::atomic<int> errors{0};
  const std::vector<std::string> lines = SplitLines(*content);
  // One timestamp serves the whole file and the line index tells the directories apart: with -o
  // out, the third line writes to out_<timestamp>_2.
  const auto timestamp = static_cast<int64_t>(std::time(nullptr));

  std::vector<std::jthread> tasks;  // joined when the vector goes: the wait for every task
  const auto start = [&](auto operation) {
    auto task = [&errors, operation] {
      if (!operation().ok()) errors.fetch_add(1);
    };
    try {
      // The task is copied into the thread, so the original is still usable in the handler if the
      // thread cannot start.
      tasks.emplace_back(task);
    } catch (const std::system_error&) {
      // No thread left to start: run the command here rather than lose it.
      task();
    }
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> fields = Fields(lines[i]);
    if (fields.empty()) continue;
    // Blank lines are skipped but still counted, so the index is the zero-based line position in
    // the file.
    const auto index = static_cast<int64_t>(i);
    const std::string& command = fields[0];
    if (command == "-a") {
      LogDebug("Starting refresh all");
      start([=] { return refreshAll(timestamp, index); });
    } else if (command == "-df") {
      if (fields.size() < 2) {
        LogError("Error: '-d' option with no device ID in commands file");
        errors.fetch_add(1);
        continue;
      }
      LogDebugf("Starting multi refresh on devices from file '%v", fields[1]);
      // Captured by value because the task may outlive this loop pass and its fields.
      start([=, file = fields[1]] { return refreshMultipleDevices(file, timestamp, index); });
    } else if (command == "-d") {
      if (fields.size() < 2) {
        LogError("Error: '-d' option with no device ID in commands file\n");
        errors.fetch_add(1);
        continue;
      }
      LogDebugf("Starting refresh on device '%v", fields[1]);
      start([=, id = fields[1]] { return refreshSingleDevice(id, timestamp, index); });
    } else {
      LogErrorf("Invalid option '%v' in commands file\n", command);
      errors.fetch_add(1);
    }
  }
  // Has to come before the count is read, or failures of tasks still running would be missed.
  tasks.clear();  // waits for every task
  // Only the fact of failure is passed on, the details having been logged where they occurred;
  // CliRun then ends with status 5.
  if (errors.load() >= 1) return Error("got errors");
  return std::nullopt;
}

}  // namespace azd
