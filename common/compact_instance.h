// CompactInstance: a device record reduced to what is left to do with it
// once discovery has made it: its few keys and the bytes of its output file.
// A discovery holds every record of a subscription until the files are
// written. Held this way a record costs one block the size of its file plus
// a small fixed part, whatever the back end's record type holds, and writing
// it is a copy of bytes already checked and serialised. (For an Azure record
// the file is about as large as the record it was made from: the bytes are
// the form to pack further, not yet a saving in themselves.)
//
// Thread-safety: immutable once made; every operation may be called from any
// thread.
#pragma once

#include <string>
#include <variant>

#include "common/instance.h"

namespace azd {

class CompactInstance final : public Instance {
 public:
  // Takes record's keys and serialises its document once.
  explicit CompactInstance(const Instance& record);

  std::string GetDeviceID() const override { return deviceId_; }
  Hardware GetHardware() const override { return hardware_; }
  std::string GetUniqueFileName() const override { return sameFileName_ ? deviceId_ : fileName_; }
  bool IsNull() const override { return null_; }
  bool IsTerminated() const override { return terminated_; }
  // Read back from the bytes; the same document as the record's own, except
  // that text which was not valid UTF-8 reads back as U+FFFD, as the file has it.
  nlohmann::ordered_json ToJSON() const override;
  Result<std::string> Document() const override;

 private:
  std::string deviceId_;
  std::string fileName_;  // empty when sameFileName_
  // The bytes of the file; the document itself only when it has no JSON form
  // (a NaN or an infinity), so that writing reports the same error as before.
  std::variant<std::string, nlohmann::ordered_json> document_;
  Hardware hardware_;
  bool sameFileName_;  // the file name is the device ID, as for every Azure record
  bool null_;
  bool terminated_;
};

// The record in its compact form.
InstancePtr MakeCompact(const Instance& record);

}  // namespace azd
