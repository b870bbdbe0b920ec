#include "cli/record_files.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "cli/cli_options.h"
#include "log/log.h"
#include "records/json_files.h"
#include "records/keyed_instance.h"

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

// What a record written ahead costs while the discovery runs is what a
// discovery of many machines holds per machine, so it keeps no more than its
// keys and the name of its file.
//
// Thread-safety: once the discovery is settled, PutInPlace runs on the
// spool's own thread; nothing else touches the record until WriteAll has
// waited for that thread.
class SpooledRecord final : public KeyedInstance {
 public:
  SpooledRecord(const Instance& record, const RecordDirectory& dir) : KeyedInstance(record), dir_(dir) {}

  nlohmann::ordered_json ToJSON() const override {
    Result<std::string> bytes = Document();
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return nlohmann::ordered_json::parse(*bytes);
  }
  // Read back from its file, before or after it took its name.
  Result<std::string> Document() const override {
    if (error_) return std::unexpected(*error_);
    if (file_) return ReadRegularFile(JoinPath(dir_.path, file_->TemporaryName()), size_);
    if (committed_) return ReadRegularFile(JoinPath(dir_.path, GetUniqueFileName() + ".json"), size_);
    return Fail("the record is not written");
  }

  // Writes the bytes under a temporary name.
  void Prepare(const Instance& record) {
    Result<std::string> bytes = record.Document();
    if (!bytes) {
      error_ = std::make_unique<const Error>(bytes.error());
      return;
    }
    size_ = bytes->size();
    Result<PreparedFile> file = dir_.opened->Prepare(GetUniqueFileName() + ".json", *bytes, kRecordFileMode);
    if (!file) {
      error_ = std::make_unique<const Error>(file.error());
      return;
    }
    file_.emplace(std::move(*file));
  }

  // Gives the file its name ahead of WriteAll, whose Commit then reports
  // what that gave. A record without a file is left to WriteAll, which says
  // why.
  void PutInPlace() {
    if (!file_) return;
    if (Status put = Commit(GetUniqueFileName() + ".json"); !put.ok()) {
      error_ = std::make_unique<const Error>(put.error());
    }
  }

  // In the order a whole write meets them: the record's own error, then
  // the temporary file's (Prepare's), then what stood in the file's way or
  // the rename's, now or when it was put in place earlier.
  Status Commit(const std::string& fileName) {
    if (error_) return *error_;
    if (committed_) return std::nullopt;
    if (!file_) return Error("the record was not written ahead");
    Status committed = file_->Commit(fileName);
    file_.reset();
    committed_ = committed.ok();
    return committed;
  }

 private:
  const RecordDirectory& dir_;
  std::optional<PreparedFile> file_;      // until committed
  std::unique_ptr<const Error> error_;   // why there is no file
  size_t size_ = 0;
  bool committed_ = false;
};

RecordSpool::RecordSpool(const RecordDirectory& dir) : dir_(dir) {}

// Waits for the renames under way; the files not yet put in place go with
// their records.
RecordSpool::~RecordSpool() = default;

InstancePtr RecordSpool::Keep(const Instance& record) {
  auto kept = std::make_shared<SpooledRecord>(record, dir_);
  if (dir_.opened && WillBeWritten(record) && IsPlainFileName(record.GetUniqueFileName())) kept->Prepare(record);
  kept_.push_back(kept);
  if (putter_) putter_->Post([kept] { kept->PutInPlace(); });
  return kept;
}

void RecordSpool::Settled() {
  if (putter_) return;
  // The renames would otherwise all come after the last answer: at 10,000
  // records, most of the time between it and the program's end. They run
  // on a thread of their own so the discovery never waits for the disk.
  putter_ = std::make_unique<TaskPool>(1);
  putter_->Post([earlier = kept_] {
    for (const std::shared_ptr<SpooledRecord>& kept : earlier) kept->PutInPlace();
  });
}

void RecordSpool::WriteAll(const std::vector<InstancePtr>& records, WritingLine wording) {
  // What each renaming gave is reported below, in its record's place.
  if (putter_) putter_->Wait();
  // One line per file: written one by one, the lines would cost a fifth of
  // the time between the last answer and the exit.
  LogBatch lines;
  // The records come back in the order they were kept, each once.
  size_t next = 0;
  for (const InstancePtr& record : records) {
    SpooledRecord* kept = nullptr;
    if (record && next < kept_.size() && kept_[next].get() == record.get()) kept = kept_[next++].get();
    if (!record || !WillBeWritten(*record)) continue;
    if (!kept) {
      WriteRecord(*record, dir_, wording);
      continue;
    }
    WriteRecordWith(*record, dir_, wording, [&](const std::string& fileName) { return kept->Commit(fileName); });
  }
}

}  // namespace azd
