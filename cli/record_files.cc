#include "cli/record_files.h"

#include <stdexcept>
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

namespace {

// The name comes from the cloud: with a separator in it, the joined path
// could leave the output directory.
bool IsPlainFileName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// The lines of one record and its writing by write(fileName).
template <class WriteFunction>
void WriteRecordWith(const Instance& record, const RecordDirectory& dir, WritingLine wording,
                     const WriteFunction& write) {
  const std::string name = record.GetUniqueFileName();
  if (!IsPlainFileName(name)) {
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
  const Status written = dir.opened ? write(fileName) : Status(dir.opened.error());
  if (!written.ok()) LogErrorf("Record '%v' not written: %v", path, written);
}

bool WillBeWritten(const Instance& record) { return cliOptions.showTerminated || !record.IsTerminated(); }

}  // namespace

void WriteRecord(const Instance& record, const RecordDirectory& dir, WritingLine wording) {
  WriteRecordWith(record, dir, wording,
                  [&](const std::string& fileName) { return JSONSerializeStructToFile(record, *dir.opened, fileName); });
}

// A kept record's file: where its bytes are, or why there are none.
struct RecordSpool::Entry {
  Status document;                  // the record's own error in making its bytes
  Result<PreparedFile> file = Fail("not written ahead");
  std::string path;                 // of the file that holds the bytes now
  size_t size = 0;
};

namespace {

// A record whose bytes wait in a file of the output directory: its keys, and
// its document read back from that file.
class SpooledRecord final : public Instance {
 public:
  SpooledRecord(const Instance& record, std::shared_ptr<const RecordSpool::Entry> entry)
      : deviceId_(record.GetDeviceID()),
        fileName_(record.GetUniqueFileName()),
        hardware_(record.GetHardware()),
        null_(record.IsNull()),
        terminated_(record.IsTerminated()),
        entry_(std::move(entry)) {}

  std::string GetDeviceID() const override { return deviceId_; }
  Hardware GetHardware() const override { return hardware_; }
  std::string GetUniqueFileName() const override { return fileName_; }
  bool IsNull() const override { return null_; }
  bool IsTerminated() const override { return terminated_; }
  nlohmann::ordered_json ToJSON() const override {
    Result<std::string> bytes = Document();
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return nlohmann::ordered_json::parse(*bytes);
  }
  Result<std::string> Document() const override {
    if (!entry_) return Fail("the record was not kept: it is not written");
    if (!entry_->document.ok()) return std::unexpected(entry_->document.error());
    if (entry_->path.empty()) return std::unexpected(entry_->file.error());
    return ReadRegularFile(entry_->path, entry_->size);
  }

 private:
  std::string deviceId_;
  std::string fileName_;
  Hardware hardware_;
  bool null_;
  bool terminated_;
  std::shared_ptr<const RecordSpool::Entry> entry_;  // null: a record that is not written
};

}  // namespace

RecordSpool::RecordSpool(const RecordDirectory& dir) : dir_(dir) {}

RecordSpool::~RecordSpool() = default;

InstancePtr RecordSpool::Keep(const Instance& record) {
  if (!dir_.opened || !WillBeWritten(record) || !IsPlainFileName(record.GetUniqueFileName())) {
    return std::make_shared<const SpooledRecord>(record, nullptr);
  }
  auto entry = std::make_shared<Entry>();
  Result<std::string> bytes = record.Document();
  if (!bytes) {
    entry->document = bytes.error();
  } else {
    const std::string fileName = record.GetUniqueFileName() + ".json";
    entry->size = bytes->size();
    entry->file = dir_.opened->Prepare(fileName, *bytes, kRecordFileMode);
    if (entry->file) entry->path = JoinPath(dir_.path, entry->file->TemporaryName());
  }
  auto kept = std::make_shared<const SpooledRecord>(record, entry);
  kept_.emplace(kept.get(), std::move(entry));
  return kept;
}

void RecordSpool::WriteAll(const std::vector<InstancePtr>& records, WritingLine wording) {
  for (const InstancePtr& record : records) {
    if (!record || !WillBeWritten(*record)) continue;
    const auto found = kept_.find(record.get());
    if (found == kept_.end()) {
      WriteRecord(*record, dir_, wording);
      continue;
    }
    Entry& entry = *found->second;
    WriteRecordWith(*record, dir_, wording, [&](const std::string& fileName) -> Status {
      // In the order a whole write meets them: the record's own error, what
      // stands in the file's way, then the temporary file's.
      if (!entry.document.ok()) return entry.document;
      if (!entry.file) {
        if (Status inTheWay = dir_.opened->MayReplace(fileName); !inTheWay.ok()) return inTheWay;
        return entry.file.error();
      }
      Status committed = entry.file->Commit(fileName);
      if (committed.ok()) entry.path = JoinPath(dir_.path, fileName);
      return committed;
    });
  }
}

}  // namespace azd
