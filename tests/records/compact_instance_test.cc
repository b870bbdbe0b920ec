/*
 * Checks that a record turned into its packed form still gives back the same identity, flags, JSON
 * bytes and JSON value. A test record holding a fixed document goes through a RecordPacker, either
 * by constructing a CompactInstance or by calling Pack, and the result is compared with the record
 * it came from. The first two tests also pin literal output, so an error shared by both sides of a
 * comparison would still show. The packer carries state from its first record to later ones, which
 * is why each test reuses one packer and the last one fixes which record goes first.
 */
#include "records/compact_instance.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace azd {
namespace {

using ojson = nlohmann::ordered_json;

class DocumentRecord : public Instance {
 public:
  // The parentheses around doc matter: with braces some compilers pick the JSON library's
  // initializer-list constructor and wrap the document in a one-element array.
  DocumentRecord(std::string id, std::string fileName, ojson doc, Hardware hardware = {}, bool null = false,
                 bool terminated = false)
      : id_(std::move(id)),
        fileName_(std::move(fileName)),
        doc_(std::move(doc)),
        hardware_(hardware),
        null_(null),
        terminated_(terminated) {}
  std::string GetDeviceID() const override { return id_; }
  Hardware GetHardware() const override { return hardware_; }
  std::string GetUniqueFileName() const override { return fileName_; }
  bool IsNull() const override { return null_; }
  bool IsTerminated() const override { return terminated_; }
  ojson ToJSON() const override { return doc_; }

 private:
  std::string id_, fileName_;
  ojson doc_;
  Hardware hardware_;
  bool null_, terminated_;
};

// Every form the writer treats specially: escapes, nesting, empty
// containers, null, numbers and key order.
ojson TrickyDocument() {
  ojson doc;
  doc["device id"] = "vm-1";
  doc["text"] = "a<b>&c \"q\" \\ \t\x01 \xe2\x80\xa8";
  doc["empty list"] = ojson::array();
  doc["empty object"] = ojson::object();
  // A brace list becomes an object when each element is a pair starting with a string, otherwise
  // an array. "z" stands before "a" to show that insertion order is kept, not sorted.
  doc["nested"] = {{"z", nullptr}, {"a", {1, -2, 3.5}}};
  doc["flag"] = true;
  return doc;
}

constexpr const char* kTrickyBytes =
    "{\n"
    "\t\"device id\": \"vm-1\",\n"
    "\t\"text\": \"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ \\t\\u0001 \\u2028\",\n"
    "\t\"empty list\": [],\n"
    "\t\"empty object\": {},\n"
    "\t\"nested\": {\n"
    "\t\t\"z\": null,\n"
    "\t\t\"a\": [\n"
    "\t\t\t1,\n"
    "\t\t\t-2,\n"
    "\t\t\t3.5\n"
    "\t\t]\n"
    "\t},\n"
    "\t\"flag\": true\n"
    "}";

TEST(CompactInstance, KeepsTheKeysAndTheBytesOfTheFile) {
  struct Case {
    const char* name;
    DocumentRecord record;
  };
  // The last two cases set IsNull and IsTerminated to opposite values, and likewise the two
  // hardware flags, so swapping either pair while packing would fail.
  const Case cases[] = {
      {"file named by the device ID", DocumentRecord("vm-1", "vm-1", TrickyDocument(), {true, true})},
      {"file named otherwise", DocumentRecord("vm-1", "other", TrickyDocument(), {true, false}, false, true)},
      {"empty file name", DocumentRecord("vm-1", "", TrickyDocument(), {false, true}, true, false)},
  };
  RecordPacker packer;
  for (const auto& c : cases) {
    const CompactInstance compact(c.record, packer);
    EXPECT_EQ(compact.GetDeviceID(), c.record.GetDeviceID()) << c.name;
    EXPECT_EQ(compact.GetUniqueFileName(), c.record.GetUniqueFileName()) << c.name;
    EXPECT_EQ(compact.GetHardware().Virtual, c.record.GetHardware().Virtual) << c.name;
    EXPECT_EQ(compact.GetHardware().Proxied, c.record.GetHardware().Proxied) << c.name;
    EXPECT_EQ(compact.IsNull(), c.record.IsNull()) << c.name;
    EXPECT_EQ(compact.IsTerminated(), c.record.IsTerminated()) << c.name;
    ASSERT_TRUE(compact.Document().has_value()) << c.name;
    EXPECT_EQ(*compact.Document(), kTrickyBytes) << c.name;
    EXPECT_EQ(compact.ToJSON(), c.record.ToJSON()) << c.name;
  }
}

TEST(CompactInstance, InvalidUTF8IsWrittenAsTheReplacementCharacter) {
  // 0xE9 opens a three-byte UTF-8 sequence that the string ends before completing, so it yields
  // one U+FFFD. ToJSON then differs from the original document, hence the literal expectation
  // below.
  const DocumentRecord record("vm-1", "vm-1", {{"tag", "caf\xe9"}});
  RecordPacker packer;
  const CompactInstance compact(record, packer);
  EXPECT_EQ(compact.Document().value(), "{\n\t\"tag\": \"caf\\ufffd\"\n}");
  EXPECT_EQ(compact.Document().value(), record.Document().value());
  EXPECT_EQ(compact.ToJSON()["tag"], "caf\xef\xbf\xbd");
}

TEST(CompactInstance, DocumentWithoutJSONFormKeepsItsError) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  RecordPacker packer;
  for (const auto& [value, message] : cases) {
    const DocumentRecord record("vm-1", "vm-1", {{"deep", {{"x", value}}}});
    // Construction succeeds even for a value JSON cannot express. The error surfaces from
    // Document(), and the device ID stays readable.
    const CompactInstance compact(record, packer);
    const Result<std::string> document = compact.Document();
    ASSERT_FALSE(document.has_value()) << message;
    EXPECT_EQ(document.error().message, message);
    EXPECT_EQ(compact.GetDeviceID(), "vm-1");
  }
}

// Records packed one after another read back byte for byte, whatever they
// have in common with the first, which every later one is packed against:
// the same shape, nothing in common, nothing at all, more than the deflate
// window, and records packed from several threads at once.
TEST(RecordPacker, EveryRecordReadsBackByteForByte) {
  std::vector<DocumentRecord> records;
  records.emplace_back("vm-0", "vm-0", TrickyDocument());
  for (int i = 1; i < 50; ++i) {
    ojson doc = TrickyDocument();
    doc["device id"] = "vm-" + std::to_string(i);
    doc["nested"]["a"].push_back(i);
    records.emplace_back("vm-" + std::to_string(i), "vm-" + std::to_string(i), doc);
  }
  records.emplace_back("empty", "empty", ojson::object());
  records.emplace_back("other", "other", ojson{{"\xe2\x82\xac", std::string(300, 'q')}, {"n", -0.5}});
  std::string large;
  // 7919 leaves 15 modulo 26, so the letters run a, p, e and repeat every 26. The 40000 bytes
  // exceed deflate's 32768-byte window.
  for (int i = 0; i < 40000; ++i) large += static_cast<char>('a' + (i * 7919) % 26);
  records.emplace_back("large", "large", ojson{{"large", large}});

  RecordPacker packer;
  // Sized up front so that threads store into separate elements and the vector never reallocates.
  std::vector<InstancePtr> packed(records.size());
  std::vector<std::thread> threads;
  packed[0] = packer.Pack(records[0]);  // the dictionary
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // With 53 records, thread 0 takes 1, 5, up to 49 and thread 3 takes 4, 8, up to 52: 13 each,
      // none twice.
      for (size_t i = 1 + t; i < records.size(); i += 4) packed[i] = packer.Pack(records[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].GetDeviceID());
    ASSERT_EQ(packed[i]->Document(), records[i].Document());
    EXPECT_EQ(packed[i]->ToJSON(), records[i].ToJSON());
    EXPECT_EQ(packed[i]->GetDeviceID(), records[i].GetDeviceID());
  }
}

}  // namespace
}  // namespace azd
