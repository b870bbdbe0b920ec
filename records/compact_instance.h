// CompactInstance: a device record reduced to what is left to do with it
// once discovery has made it: its few keys and the bytes of its output file,
// deflated. A discovery holds every record of a subscription until the files
// are written, so what a record costs while it waits is what a discovery of
// many machines needs per machine.
//
// RecordPacker makes them for one discovery call. The first record it packs
// becomes the preset dictionary of every record after it: records of one
// back end share their keys, their layout and many of their values, so each
// then keeps little more than what tells it apart (an Azure record of the
// simulator's, 2,100 bytes as a file, keeps about a seventh of that).
// Writing a record inflates its bytes against the same dictionary, which the
// records share and keep alive.
//
// Thread-safety: a CompactInstance is immutable once made; every operation
// may be called from any thread. RecordPacker::Pack may be called from
// several threads at once (they pack one at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "records/cloud_discovery.h"
#include "records/deflate.h"
#include "records/instance.h"
#include "records/keyed_instance.h"

namespace azd {

class RecordPacker;

class CompactInstance final : public KeyedInstance {
 public:
  // Takes record's keys and serialises its document once.
  CompactInstance(const Instance& record, RecordPacker& packer);

  // Read back from the bytes; the same document as the record's own, except
  // that text which was not valid UTF-8 reads back as U+FFFD, as the file has it.
  nlohmann::ordered_json ToJSON() const override;
  Result<std::string> Document() const override;

 private:
  // The bytes of the file, deflated against dictionary_ unless plain_ (when
  // deflate could not start).
  std::string bytes_;
  std::shared_ptr<const std::string> dictionary_;
  // The document itself, only when it has no JSON form (a NaN or an
  // infinity), so that writing reports the same error as before.
  std::unique_ptr<const nlohmann::ordered_json> unwritable_;
  uint32_t size_ = 0;  // of the file
  bool plain_ = false;
};

class RecordPacker final : public RecordKeeper {
 public:
  // The record in its compact form.
  InstancePtr Pack(const Instance& record);
  InstancePtr Keep(const Instance& record) override { return Pack(record); }

 private:
  friend class CompactInstance;
  struct Packed {
    std::string bytes;
    std::shared_ptr<const std::string> dictionary;  // null: the bytes are plain
  };
  // The file's bytes as a record keeps them.
  Packed PackDocument(std::string document) EXCLUDES(mutex_);

  Mutex mutex_;
  std::optional<Deflater> deflater_ GUARDED_BY(mutex_);  // made on first use
  std::shared_ptr<const std::string> dictionary_ GUARDED_BY(mutex_);  // the first document packed
};

}  // namespace azd
