// The run modes of the command-line program: a full discovery, one device or
// a list of devices by VM ID, or the lines of a command file at once, each
// writing its records into the output directory.
//
// Process-wide state: cliCloudDiscovery and cliCredentialsLabel are written by
// CliRun before any discovery task starts and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/cloud_discovery.h"

namespace azd {

extern CloudDiscovery* cliCloudDiscovery;
extern std::string cliCredentialsLabel;

// Asks for the credential label, runs one mode and logs the " ends" line.
void CliRun(CloudDiscovery& discovery);

// The largest command file and instances file read; a larger one (or a FIFO
// or a device) counts as unreadable, status 4. An instances file of a million
// VM IDs (GUIDs, 37 bytes a line) takes 37 MB.
inline constexpr size_t kMaxCommandFileBytes = size_t{16} << 20;
inline constexpr size_t kMaxInstancesFileBytes = size_t{256} << 20;

Status refreshAll(int64_t timestamp, int64_t index);
Status refreshSingleDevice(const std::string& id, int64_t timestamp, int64_t index);
Status refreshMultipleDevices(const std::string& path, int64_t timestamp, int64_t index);
Status refresfFromCommandFile();
// The lines of an instances file, unchanged; status 4 when it cannot be read
// (kMaxInstancesFileBytes at most) or holds no ID.
std::vector<std::string> getInstancesFromFile(const std::string& path);

}  // namespace azd
