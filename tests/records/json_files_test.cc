/*
 * Checks how JSON documents are written to a file and how text fields are filled from one, along
 * with a helper that gives the current time as a number and as text. Loading takes a list of key
 * names with pointers to strings and writes through those pointers, so the tests preset the
 * strings and look at what is left afterwards. Errors are compared by text, and by code where a
 * caller has to choose between them. Files live in a TempDir made by each test.
 */
#include "records/json_files.h"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/system_files.h"
#include "tests/support/temp_dir.h"

namespace azd {
namespace {

using testing::HasFileMode;
using testing::NotFoundText;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(JSONSerializeStructToFile, ExactBytesMode0644NoFinalLineFeed) {
  TempDir dir;
  const std::string path = dir / "vm.json";
  nlohmann::ordered_json doc;
  doc["device id"] = "a<b>&c";
  doc["tags"] = nlohmann::ordered_json::array();
  doc["os"] = nullptr;
  // The umask belongs to the whole process and takes bits off a new file's mode. Fixing it at 022
  // makes the result independent of the caller's shell, and the old one is put back before the
  // first ASSERT, which could leave the test early.
  const mode_t old = ::umask(022);
  const Status error = JSONSerializeStructToFile(doc, path);
  ::umask(old);
  ASSERT_TRUE(error.ok()) << error.error().message;
  EXPECT_EQ(ReadFile(path), "{\n\t\"device id\": \"a\\u003cb\\u003e\\u0026c\",\n\t\"tags\": [],\n\t\"os\": null\n}");
  EXPECT_TRUE(HasFileMode(path, 0644u));
}

TEST(JSONSerializeStructToFile, TruncatesALongerFile) {
  TempDir dir;
  const std::string path = dir / "vm.json";
  // The new document is 13 bytes long, so without truncation 987 of these letters would remain
  // behind it.
  WriteFile(path, std::string(1000, 'z'));
  ASSERT_TRUE(JSONSerializeStructToFile(nlohmann::ordered_json{{"k", "v"}}, path).ok());
  EXPECT_EQ(ReadFile(path), "{\n\t\"k\": \"v\"\n}");
}

TEST(JSONSerializeStructToFile, ErrorsOfWritingAndOfSerialising) {
  TempDir dir;
  const Status missingDir = JSONSerializeStructToFile(nlohmann::ordered_json{{"k", "v"}}, dir / "no/vm.json");
  ASSERT_FALSE(missingDir.ok());
  // The message names the directory that could not be opened, not the file inside it.
  EXPECT_EQ(missingDir.error().message, "open " + (dir / "no") + ": " + NotFoundText(false));

  // A value with no JSON form is an error, and nothing is written.
  const std::string path = dir / "nan.json";
  // The NaN sits one level down, so a check of the top-level values alone would miss it. The
  // library's own dump would write it as null without an error.
  const nlohmann::ordered_json nan{{"nested", {{"x", std::nan("")}}}};
  const Status error = JSONSerializeStructToFile(nan, path);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message, "json: unsupported value: NaN");
  struct stat st{};
  // The directory exists, so a file could have been made here; stat failing shows that the value
  // was refused before one was created.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  const Status inf = JSONSerializeStructToFile({{"x", -std::numeric_limits<double>::infinity()}}, path);
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.error().message, "json: unsupported value: -Inf");
}

// The credential set's shape: text fields named like their keys.
struct Creds {
  // The preset text tells a field that was never stored from one that was stored, even with an
  // empty value.
  std::string CredentialsLabel = "unchanged", TenantID = "unchanged", ClientID = "unchanged";
  // The list points into this object, which has to stay in place for as long as the list is used.
  std::vector<JSONTextField> Fields() {
    return {{"CredentialsLabel", &CredentialsLabel}, {"TenantID", &TenantID}, {"ClientID", &ClientID}};
  }
};

// The three field values are expected after a failed load too, since an error does not always mean
// that nothing was stored.
struct LoadCase {
  const char* name;
  std::string document;
  std::string label, tenant, client;  // the fields afterwards
  std::string error;                  // empty: no error; else a part of the error text
};

TEST(LoadStructFromJSONFile, MatchesKeysAndReportsErrors) {
  // Two kinds of failure differ in what they leave behind. A value of the wrong type skips its own
  // field only: with TenantID 5 and ClientID "C" the load fails, yet ClientID becomes "C". A
  // syntax error stores nothing, even when it comes after a complete object, as in the trailing
  // text case. Null is not a type error and leaves the field as it was.
  const LoadCase cases[] = {
      {"exact keys", R"({"CredentialsLabel":"L","TenantID":"T","ClientID":"C"})", "L", "T", "C", ""},
      {"keys in any case", R"({"credentialslabel":"L","TENANTID":"T","clientId":"C"})", "L", "T", "C", ""},
      {"unknown keys ignored", R"({"TenantID":"T","Other":{"deep":[1,2]},"X":5})", "unchanged", "T", "unchanged",
       ""},
      {"missing keys leave fields", R"({"ClientID":"C"})", "unchanged", "unchanged", "C", ""},
      {"null leaves a field", R"({"TenantID":null,"ClientID":"C"})", "unchanged", "unchanged", "C", ""},
      {"last of several spellings wins", R"({"TenantID":"a","tenantid":"b","TENANTID":"c"})", "unchanged", "c",
       "unchanged", ""},
      {"white space around the document", " \n\t{\"TenantID\":\"T\"}\r\n ", "unchanged", "T", "unchanged", ""},
      {"empty object", "{}", "unchanged", "unchanged", "unchanged", ""},
      {"top-level null", "null", "unchanged", "unchanged", "unchanged", ""},
      {"escapes decoded", R"({"TenantID":"a\"b\\c\u00e9\n"})", "unchanged", "a\"b\\c\xc3\xa9\n", "unchanged", ""},
      {"number for a text field", R"({"TenantID":5,"ClientID":"C"})", "unchanged", "unchanged", "C",
       "json: cannot unmarshal number into the text field TenantID"},
      {"object for a text field", R"({"ClientID":{"a":"b"}})", "unchanged", "unchanged", "unchanged",
       "json: cannot unmarshal object into the text field ClientID"},
      {"array document", R"(["TenantID"])", "unchanged", "unchanged", "unchanged",
       "json: cannot unmarshal array into a record of text fields"},
      {"trailing text", R"({"TenantID":"T"} x)", "unchanged", "unchanged", "unchanged", "syntax error"},
      {"second document", R"({"TenantID":"T"}{})", "unchanged", "unchanged", "unchanged", "syntax error"},
      {"broken document", R"({"TenantID":"T",)", "unchanged", "unchanged", "unchanged", "syntax error"},
      {"empty file", "", "unchanged", "unchanged", "unchanged", "unexpected end of input"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "creds.json";
    WriteFile(path, c.document);
    // A fresh object for each case, so that no value from the case before can pass for a stored
    // one.
    Creds creds;
    const auto fields = creds.Fields();
    const Status error = LoadStructFromJSONFile(fields, path);
    EXPECT_EQ(creds.CredentialsLabel, c.label) << c.name;
    EXPECT_EQ(creds.TenantID, c.tenant) << c.name;
    EXPECT_EQ(creds.ClientID, c.client) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(error.ok()) << c.name << ": " << error.error().message;
    } else {
      ASSERT_FALSE(error.ok()) << c.name;
      EXPECT_NE(error.error().message.find(c.error), std::string::npos) << c.name << ": " << error.error().message;
      // The JSON library starts its exception texts with this tag, which must not reach the
      // caller.
      EXPECT_EQ(error.error().message.find("[json.exception"), std::string::npos) << error.error().message;
    }
  }
}

TEST(LoadStructFromJSONFile, ExactKeyBeatsACaseInsensitiveOne) {
  TempDir dir;
  WriteFile(dir / "x.json", R"({"KEY":"upper"})");
  std::string lower = "-", upper = "-";
  // The inexact name stands first on purpose: a search that took the first match in any case would
  // store "upper" in lower.
  const JSONTextField fields[] = {{"key", &lower}, {"KEY", &upper}};
  ASSERT_TRUE(LoadStructFromJSONFile(fields, dir / "x.json").ok());
  EXPECT_EQ(lower, "-");
  EXPECT_EQ(upper, "upper");
}

TEST(LoadStructFromJSONFile, UnreadableFile) {
  TempDir dir;
  std::string value;
  const JSONTextField fields[] = {{"TenantID", &value}};
  const Status missing = LoadStructFromJSONFile(fields, dir / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + (dir / "none.json") + ": " + NotFoundText(false));
  // A directory gets as far as the read step, so its message starts with "read", where the missing
  // file's starts with "open".
  const Status directory = LoadStructFromJSONFile(fields, dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "read " + dir.path() + ": is a directory");
}

// The credentials file holds secrets and its load error reaches a log line:
// a syntax error inside a secret says where it is, never what it holds.
TEST(LoadStructFromJSONFile, SyntaxErrorsNeverQuoteTheFile) {
  TempDir dir;
  const std::string path = dir / "creds.json";
  // The C++ escape puts a raw tab inside the secret, which JSON does not allow in a string.
  WriteFile(path, "{\n\t\"CredentialsLabel\": \"lab\",\n\t\"ClientSecret\": \"abc\tdef-Secret-8841\"\n}\n");
  Creds creds;
  const auto fields = creds.Fields();
  const Status error = LoadStructFromJSONFile(fields, path);
  ASSERT_FALSE(error.ok());
  // Columns count from 1 and a tab is one column: the indent is 1, the quoted key 2 to 15, the
  // colon 16, the space 17, the opening quote 18 and abc 19 to 21, so the raw tab is at 22. The
  // library's own message would go on with the text it last read, which here is the start of the
  // secret.
  EXPECT_EQ(error.error().message,
            "parse error at line 3, column 22: syntax error while parsing value - invalid string: control character "
            "U+0009 (HT) must be escaped to \\u0009 or \\t");
  EXPECT_EQ(creds.CredentialsLabel, "unchanged");  // nothing stored from a broken file
}

// Only a regular file of bounded size is read: a device would never end and a
// FIFO would wait for a writer.
TEST(LoadStructFromJSONFile, ReadsOnlyABoundedRegularFile) {
  TempDir dir;
  const std::string big = dir / "big.json";
  // The 15 bytes around the value bring the file to 1048591, over the limit of 1048576. The
  // document is valid JSON, so its size alone can make the load fail.
  WriteFile(big, "{\"TenantID\":\"" + std::string(kMaxJSONRecordFileBytes, 'x') + "\"}");
  std::string value = "unchanged";
  const JSONTextField fields[] = {{"TenantID", &value}};
  const Status tooLarge = LoadStructFromJSONFile(fields, big);
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().message, "read " + big + ": file too large (more than 1048576 bytes)");
  const Status device = LoadStructFromJSONFile(fields, "/dev/zero");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message, "read /dev/zero: not a regular file");
  EXPECT_EQ(value, "unchanged");
}

// A caller must tell a file that is not there from one that is there but
// cannot be read or holds no usable record.
TEST(LoadStructFromJSONFile, CodeTellsAMissingFileFromABadOne) {
  TempDir dir;
  WriteFile(dir / "syntax.json", "{\"TenantID\": ");
  WriteFile(dir / "type.json", R"({"TenantID": 5})");
  // One byte over the limit, and blank. Parsed, it would be a syntax error with the code Input;
  // the expected IO shows that the size is checked first.
  WriteFile(dir / "big.json", std::string(kMaxJSONRecordFileBytes + 1, ' '));
  struct Case {
    std::string name, path;
    ErrorCode code;
  };
  // A path that runs through a regular file counts as NotFound as well, since nothing can exist
  // below type.json. IO stands for something that is there but is not read, Input for text that
  // was read but does not fit.
  const Case cases[] = {
      {"no such file", dir / "none.json", ErrorCode::NotFound},
      {"no such directory on the way", dir / "none/creds.json", ErrorCode::NotFound},
      {"a file where a directory should be", dir / "type.json/creds.json", ErrorCode::NotFound},
      {"a directory", dir.path(), ErrorCode::IO},
      {"a device", "/dev/zero", ErrorCode::IO},
      {"too large", dir / "big.json", ErrorCode::IO},
      {"syntax error", dir / "syntax.json", ErrorCode::Input},
      {"a number for a text field", dir / "type.json", ErrorCode::Input},
  };
  for (const Case& c : cases) {
    std::string value;
    const JSONTextField fields[] = {{"TenantID", &value}};
    const Status status = LoadStructFromJSONFile(fields, c.path);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().code, c.code) << c.name << ": " << status.error().message;
  }
}

TEST(GetNowAsUint64, NumberAndTextAgree) {
  // time() reads the coarse clock and may lag the system clock by a tick, so
  // bracket with the clock the function itself reads.
  const auto now = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  // Reading the clock on both sides allows for the second changing in between: with 99 before and
  // 100 after, either is accepted.
  const auto before = now();
  const auto [seconds, text] = GetNowAsUint64();
  const auto after = now();
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(text, std::to_string(seconds));
  // Given the equality above, a leading 0 could only come from the time being 0.
  EXPECT_NE(text.front(), '0');
}

}  // namespace
}  // namespace azd
