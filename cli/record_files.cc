#include "cli/record_files.h"

#include <string_view>

#include "cli/cli_options.h"
#include "log/log.h"
#include "records/json_files.h"

namespace azd {

std::optional<RecordDirectory> OutputDirectory(int64_t timestamp, int64_t index) {
  if (cliOptions.outputDir.empty()) return std::nullopt;
  if (timestamp <= 0) {
    std::string dir = CleanPath(cliOptions.outputDir);
    Result<Directory> opened = Directory::Open(dir);
    return RecordDirectory{std::move(dir), std::move(opened)};
  }
  std::string dir = cliOptions.outputDir + "_" + std::to_string(timestamp) + "_" + std::to_string(index);
  LogDebugf("Refresh output dir moved to: '%v'", dir);
  // A directory that cannot be made or used shows in the line of each record
  // not written.
  dir = CleanPath(dir);
  Result<Directory> opened = Directory::MakeOwn(dir, 0777);
  return RecordDirectory{std::move(dir), std::move(opened)};
}

// Writes one record into dir; a record that cannot be written is skipped
// with an error line, and the old file of its name stays as it was.
void WriteRecord(const Instance& record, const RecordDirectory& dir, WritingLine wording) {
  const std::string name = record.GetUniqueFileName();
  // The name comes from the cloud: with a separator in it, the joined path
  // could leave the output directory.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    LogErrorf("Record skipped: its file name '%v' is not a plain file name", name);
    return;
  }
  const std::string fileName = name + ".json";
  const std::string path = JoinPath(dir.path, fileName);
  if (wording == WritingLine::Capitalised) {
    LogInfo("Writing into", path);
  } else {
    LogInfo("writing into " + path);
  }
  const Status written =
      dir.opened ? JSONSerializeStructToFile(record, *dir.opened, fileName) : Status(dir.opened.error());
  if (!written.ok()) LogErrorf("Record '%v' not written: %v", path, written);
}

}  // namespace azd
