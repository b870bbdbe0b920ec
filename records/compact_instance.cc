/*
 * Keeps a record as the deflated bytes of its output file and rebuilds the document on demand. The
 * constructor settles on one of three forms, and Document tests for them in turn: the JSON itself,
 * plain bytes, or bytes packed against the packer's shared dictionary.
 */
#include "records/compact_instance.h"

#include <limits>
#include <stdexcept>

#include "base/json_writer.h"

namespace azd {

CompactInstance::CompactInstance(const Instance& record, RecordPacker& packer) : KeyedInstance(record) {
  Result<std::string> bytes = record.Document();
  // size_ has 32 bits, so a document of 4 GiB or more is also held as JSON.
  if (!bytes || bytes->size() > std::numeric_limits<uint32_t>::max()) {
    unwritable_ = std::make_unique<const nlohmann::ordered_json>(record.ToJSON());
    return;
  }
  size_ = static_cast<uint32_t>(bytes->size());
  RecordPacker::Packed packed = packer.PackDocument(std::move(*bytes));
  bytes_ = std::move(packed.bytes);
  // Pack sizes its buffer for the worst case and resize keeps that capacity; this gives it back.
  bytes_.shrink_to_fit();
  dictionary_ = std::move(packed.dictionary);
  plain_ = !dictionary_;
}

nlohmann::ordered_json CompactInstance::ToJSON() const {
  if (unwritable_) return *unwritable_;
  Result<std::string> bytes = Document();
  if (!bytes) throw std::runtime_error(bytes.error().message);
  return nlohmann::ordered_json::parse(*bytes);
}

Result<std::string> CompactInstance::Document() const {
  if (unwritable_) return MarshalDocument(*unwritable_);
  if (plain_) return bytes_;
  return Inflate(bytes_, *dictionary_, size_);
}

InstancePtr RecordPacker::Pack(const Instance& record) { return std::make_shared<const CompactInstance>(record, *this); }

RecordPacker::Packed RecordPacker::PackDocument(std::string document) {
  MutexLock lock(mutex_);
  if (!deflater_) {
    Result<Deflater> made = Deflater::Make();
    if (!made) return {std::move(document), nullptr};
    deflater_.emplace(std::move(*made));
  }
  // Set before packing, so the first document is packed against itself and can be inflated like
  // the others.
  if (!dictionary_) dictionary_ = std::make_shared<const std::string>(document);
  Result<std::string> packed = deflater_->Pack(document, *dictionary_);
  if (!packed) return {std::move(document), nullptr};
  return {std::move(*packed), dictionary_};
}

}  // namespace azd
