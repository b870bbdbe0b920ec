// KeyedInstance: what a device record keeps of itself once its document is
// held elsewhere (deflated bytes, a file written ahead): its keys, copied
// once from the full record. A discovery holds one per machine until the
// files are written, so it is kept small: the file name is stored only when
// it is not the device ID (it is the device ID for every Azure record).
#pragma once

#include <string>

#include "records/instance.h"

namespace azd {

class KeyedInstance : public Instance {
 public:
  std::string GetDeviceID() const final { return deviceId_; }
  Hardware GetHardware() const final { return hardware_; }
  std::string GetUniqueFileName() const final { return sameFileName_ ? deviceId_ : fileName_; }
  bool IsNull() const final { return null_; }
  bool IsTerminated() const final { return terminated_; }

 protected:
  explicit KeyedInstance(const Instance& record)
      : deviceId_(record.GetDeviceID()),
        hardware_(record.GetHardware()),
        null_(record.IsNull()),
        terminated_(record.IsTerminated()) {
    std::string fileName = record.GetUniqueFileName();
    sameFileName_ = fileName == deviceId_;
    if (!sameFileName_) fileName_ = std::move(fileName);
  }

 private:
  std::string deviceId_;
  std::string fileName_;  // empty when sameFileName_
  Hardware hardware_;
  bool sameFileName_ = true;
  bool null_;
  bool terminated_;
};

}  // namespace azd
