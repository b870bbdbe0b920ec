// The device record interface shared by every cloud back end, and the small
// records that device records of all back ends carry.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace azd {

struct CloudProvider {
  std::string Name;
  std::string InstanceID;
};

struct CorrelationKey {
  std::string Name;
  std::string Value;
};

struct Tag {
  std::string Key;
  std::string Value;
};

struct LoggedOnUser {
  std::string Name;
};

struct Hardware {
  bool Virtual = false;
  bool Proxied = false;
};

struct OperatingSystem {
  std::string Name;
  std::string Version;
};

// One discovered device. Implementations are immutable once made, so every
// operation may be called from any thread.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual std::string GetDeviceID() const = 0;
  virtual Hardware GetHardware() const = 0;
  virtual std::string GetUniqueFileName() const = 0;
  virtual bool IsNull() const = 0;
  virtual bool IsTerminated() const = 0;
  // The JSON document written to the record's output file, keys in order.
  virtual nlohmann::ordered_json ToJSON() const = 0;
  // The bytes of the record's output file: MarshalDocument of ToJSON, or
  // its error.
  virtual Result<std::string> Document() const;
};

using InstancePtr = std::shared_ptr<const Instance>;

}  // namespace azd
