/*
 * Serialises a device record once, when it is made compact, then answers requests by copying those
 * bytes or parsing them back. A record that cannot be serialised keeps its document instead, so
 * each later request for its bytes tries again.
 */
#include "common/compact_instance.h"

#include <memory>

#include "common/json_writer.h"

namespace azd {
namespace {

std::variant<std::string, nlohmann::ordered_json> DocumentOf(const Instance& record) {
  nlohmann::ordered_json doc = record.ToJSON();
  Result<std::string> bytes = MarshalDocument(doc);
  if (!bytes) return doc;
  // The string lives as long as the record, so spare capacity left from serialising is given up.
  bytes->shrink_to_fit();
  return std::move(*bytes);
}

}  // namespace

CompactInstance::CompactInstance(const Instance& record)
    : deviceId_(record.GetDeviceID()),
      document_(DocumentOf(record)),
      hardware_(record.GetHardware()),
      null_(record.IsNull()),
      terminated_(record.IsTerminated()) {
  std::string fileName = record.GetUniqueFileName();
  // fileName_ stays empty on a match, so the ID is not stored twice.
  sameFileName_ = fileName == deviceId_;
  if (!sameFileName_) fileName_ = std::move(fileName);
}

nlohmann::ordered_json CompactInstance::ToJSON() const {
  if (const auto* bytes = std::get_if<std::string>(&document_)) return nlohmann::ordered_json::parse(*bytes);
  return std::get<nlohmann::ordered_json>(document_);
}

Result<std::string> CompactInstance::Document() const {
  if (const auto* bytes = std::get_if<std::string>(&document_)) return *bytes;
  return MarshalDocument(std::get<nlohmann::ordered_json>(document_));
}

InstancePtr MakeCompact(const Instance& record) { return std::make_shared<const CompactInstance>(record); }

}  // namespace azd
