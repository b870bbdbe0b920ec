// Where the records of one run go and how each is written: the output
// directory, opened once per run, and one file per record, replaced whole.
//
// Thread-safety: the functions may be called from several threads at once,
// for different directories.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task_pool.h"
#include "os/os_services.h"
#include "records/cloud_discovery.h"
#include "records/instance.h"

namespace azd {

// Where the records of one run go: the directory's path, for the lines, and
// the directory opened once for all of them, or why it could not be.
struct RecordDirectory {
  std::string path;
  Result<Directory> opened;
};

// The directory the records of one run go to (-o), made when it is a
// command-file run's own (timestamp > 0: "<-o>_<timestamp>_<index>"); none
// without -o. A command-file run's directory name is easy to foresee, so an
// existing one is used only when it is the user's own real directory.
std::optional<RecordDirectory> OutputDirectory(int64_t timestamp, int64_t index);

// The wording of the line before each record: a full discovery's
// "Writing into", a discovery by ID's "writing into".
enum class WritingLine { Capitalised, LowerCase };

// Writes one record into dir; a record that cannot be written is skipped
// with an error line, and the old file of its name stays as it was.
void WriteRecord(const Instance& record, const RecordDirectory& dir, WritingLine wording);

class SpooledRecord;

// The records of a full discovery written while the discovery runs, each into
// a temporary file of the output directory as soon as it is made, then given
// their names in order once the discovery is settled, on a thread of the
// spool's own while the discovery goes on, and reported by WriteAll with the
// lines of a whole write: the program ends right after the last answer
// instead of writing or renaming every file then, and a discovery holds no
// record's bytes. A discovery that is never settled leaves nothing: the
// temporary files go with the spool.
//
// Thread-safety: Keep and Settled are called by the discovery's one thread;
// WriteAll after the discovery has returned. The directory outlives the
// spool.
class RecordSpool final : public RecordKeeper {
 public:
  explicit RecordSpool(const RecordDirectory& dir);
  ~RecordSpool() override;
  RecordSpool(const RecordSpool&) = delete;
  RecordSpool& operator=(const RecordSpool&) = delete;

  // Writes the record's file under a temporary name unless it will not be
  // written (a terminated machine without -st, a name that is not a plain
  // file name); gives the record's keys, its bytes left in that file. Once
  // the discovery is settled, the file is also given its name.
  InstancePtr Keep(const Instance& record) override;

  // Gives the files kept so far, and those kept from now on, their names.
  void Settled() override;

  // What WriteRecord does for each record, in order, with the same lines:
  // the files of records kept here are renamed into place, the others
  // written whole.
  void WriteAll(const std::vector<InstancePtr>& records, WritingLine wording);

 private:
  const RecordDirectory& dir_;
  std::vector<std::shared_ptr<SpooledRecord>> kept_;  // the records kept, in order
  // Renames the files in order once the discovery is settled; none before.
  // Last, so it is joined before the records go.
  std::unique_ptr<TaskPool> putter_;
};

}  // namespace azd
