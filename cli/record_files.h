// Where the records of one run go and how each is written: the output
// directory, opened once per run, and one file per record, replaced whole.
//
// Thread-safety: the functions may be called from several threads at once,
// for different directories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "os/os_services.h"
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

}  // namespace azd
