// File helpers of the command-line driver: the JSON output writer, the JSON
// record loader used for the credentials file, and the clock in seconds.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "os/os_services.h"
#include "records/instance.h"

namespace azd {

// Mode of a record's file, less the umask.
inline constexpr FileMode kRecordFileMode = 0644;

// Writes MarshalIndent(doc) as the file at path, by Directory::ReplaceFile in
// the directory part of path: the old file of that name is replaced only by
// a complete new one. A NaN or an infinity in doc is an error and nothing is
// written.
Status JSONSerializeStructToFile(const nlohmann::ordered_json& doc, const std::string& path);
// The same for a device record, whose bytes it gives itself, as the entry name
// of dir.
Status JSONSerializeStructToFile(const Instance& record, const Directory& dir, std::string_view name);

// One text field of a record that LoadStructFromJSONFile fills.
struct JSONTextField {
  std::string_view key;  // the field name, also the JSON key
  std::string* target;
};

// The largest file LoadStructFromJSONFile reads. Its files are credentials
// files, well under a kilobyte; the bound keeps a device or a huge file named
// by mistake from exhausting memory.
inline constexpr size_t kMaxJSONRecordFileBytes = size_t{1} << 20;

// Reads path (a regular file of at most kMaxJSONRecordFileBytes) and decodes
// one JSON object into the fields: keys match exactly, else without regard to
// letter case; unknown keys are ignored; missing keys leave their field
// unchanged; a non-text value for a known key and anything but white space
// after the document are errors. A syntax error is reported by position and
// kind, never with the text read (the file holds secrets).
Status LoadStructFromJSONFile(std::span<const JSONTextField> fields, const std::string& path);

// Whole seconds since 1970-01-01 UTC and the same number as decimal text
// (0 and "" if the clock is before 1970).
std::pair<uint64_t, std::string> GetNowAsUint64();

}  // namespace azd
