// The real program against the simulator: every run mode, the failures of
// full discovery and of discovery by VM ID, and the files and cache rows
// that result.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/free_port.h"
#include "tests/support/log_lines.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/azure-sim/simulator.h"

namespace azd {
namespace {

namespace fs = std::filesystem;
using sim::Operation;
using ::testing::Contains;
using ::testing::Not;
using test_support::LogLine;
using test_support::ParseLogLines;

// What one run of the program left behind: its exit status, its standard error as raw text, and
// the same text parsed into log lines. Tests compare the parsed lines and print the raw text when
// a check fails.
struct RunResult {
  int status = -1;
  std::string output;  // standard error, where the log goes
  std::vector<LogLine> lines;

  bool Has(const LogLine& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // The level must match exactly and the message only at its start, which suits messages that end
  // in text the test can't foretell. An empty prefix matches every message, so
  // CountStartingWith("error", "") counts all error lines.
  size_t CountStartingWith(const std::string& level, const std::string& prefix) const {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const LogLine& l) { return l.level == level && l.msg.starts_with(prefix); });
  }
};

// Gives the directory of the program under test, from the environment or else the current
// directory. The temporary directories are made beneath it too, so the hard link in Installation
// normally stays within one file system.
fs::path BinaryDir() {
  const char* dir = std::getenv("AZD_BINARY_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

fs::path MakeTempDir(const std::string& tag) {
  const fs::path root = BinaryDir() / "test-tmp";
  fs::create_directories(root);
  return testing::MakeUniqueDirectory(root.string(), tag);
}

// A file that can't be opened gives an empty string rather than an error; RecordsIn then fails on
// it because empty text is not valid JSON.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a run is told to trust the simulator's CA: not at all, or through one
// of the variables that name trusted roots.
enum class Trust { None, CertFile, CertDir, CurlBundle };

sim::ServerOptions Https() {
  sim::ServerOptions options;
  options.tls = true;
  return options;
}

// One installation of the program: a directory with the executable (hard
// link, else a copy) and so its own cache.db, a simulator (HTTPS unless the
// test asks for plain http), and credentials. The simulator's CA is in
// ca.pem and, under its subject-hash name, in the directory ca/.
class Installation {
 public:
  // Makes a complete installation, ready for Run. The order matters: the simulator starts before
  // its CA is written out, and the directory must exist before the CA files, the program and the
  // credentials go into it.
  explicit Installation(sim::Scenario scenario, std::string label = "e2e", sim::ServerOptions server = Https())
      : scenario_(scenario), simulator_(std::move(scenario), server), label_(std::move(label)) {
    // EXPECT and not ASSERT, since an ASSERT macro returns from the function and can't be used in
    // a constructor. Construction therefore goes on after a failed start, and the test is marked
    // as failed.
    EXPECT_TRUE(simulator_.Start().has_value());
    dir_ = MakeTempDir("e2e");
    if (server.tls) {
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file. The copy into the CA directory below relies on that.
      std::ofstream(CaFile()) << simulator_.CaCertificatePem();
      fs::create_directories(CaDir());
      // OpenSSL looks certificates up in a directory by hashed names only, so this copy is not
      // found under its own name. It is what the rehash step makes a hashed entry for.
      fs::copy_file(CaFile(), CaDir() / "azure-sim.pem");
#ifdef _WIN32
      // The directory form OpenSSL looks certificates up in, under the name
      // its rehash tool gives (the host's tool is no Windows program).
      BIO* pem = BIO_new_mem_buf(simulator_.CaCertificatePem().data(),
                                 static_cast<int>(simulator_.CaCertificatePem().size()));
      // The certificate belongs to this function once it is read and has to be given back with
      // X509_free; the BIO is not needed after the read.
      X509* ca = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
      BIO_free(pem);
      EXPECT_NE(ca, nullptr);
      if (ca != nullptr) {
        char hashed[16];
        // A lookup name is the subject hash as eight hexadecimal digits, a dot and a counter that
        // starts at 0 for the first certificate with that hash. That is ten characters and the
        // terminator, which fits in the 16 bytes.
        std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca));
        fs::copy_file(CaFile(), CaDir() / hashed);
        X509_free(ca);
      }
#else
      // The directory form OpenSSL looks certificates up in, made by its own tool.
      const testing::ChildResult rehash =
          testing::RunProgram("/usr/bin/openssl", {"openssl", "rehash", CaDir().string()});
      EXPECT_EQ(rehash.status, 0) << rehash.stderrText;
#endif
    }
    const std::string name = testing::ProgramName("azure-discovery");
    const fs::path program = BinaryDir() / name;
    std::error_code ec;
    fs::create_hard_link(program, dir_ / name, ec);
    // Linking can fail, for example across file systems, and the error code lets the copy take its
    // place. The copy has no error code, so if it fails too it throws and the test ends there.
    if (ec) fs::copy_file(program, dir_ / name);
    // Run passes this file with -c every time, so it has to exist before the first run. Tests that
    // need bad credentials overwrite it later.
    WriteCredentials(label_, scenario_.credentials.front().clientSecret);
    fs::create_directories(Out());
  }

  // The directory stays for inspection when the test failed.
  ~Installation() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test process.
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ignored);
  }

  sim::Simulator& Sim() { return simulator_; }
  const sim::Scenario& Scenario() const { return scenario_; }
  const std::string& Label() const { return label_; }
  fs::path Dir() const { return dir_; }
  fs::path Out() const { return dir_ / "out"; }
  fs::path Credentials() const { return dir_ / "credentials.json"; }
  fs::path Cache() const { return dir_ / "cache.db"; }
  fs::path CaFile() const { return dir_ / "ca.pem"; }
  fs::path CaDir() const { return dir_ / "ca"; }

  // A tenant of "-" stands for the scenario's own.
  void WriteCredentials(const std::string& label, const std::string& secret, const std::string& tenant = "-") {
    // The file is rewritten whole from the first credential and the first subscription of the
    // scenario. Only "-" is replaced by the scenario's tenant: an empty string is written as it
    // is, which is how tests take the tenant away.
    const auto& credential = scenario_.credentials.front();
    nlohmann::json document = {{"CredentialsLabel", label},
                               {"TenantID", tenant == "-" ? credential.tenant : tenant},
                               {"ClientID", credential.clientId},
                               {"ClientSecret", secret},
                               {"SubscriptionID", scenario_.subscriptions.front().id}};
    std::ofstream(Credentials()) << document.dump();
  }

  // Writes into the installation's directory, replacing a file of the same name, and returns the
  // full path to hand to the program. The content is closed on disk before the return.
  fs::path WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name) << content;
    return dir_ / name;
  }

  // Runs the program with -c and the given arguments, in an environment
  // whose only Azure variables point at the simulator and whose only trust
  // variable is the one named (by default SSL_CERT_FILE with the
  // simulator's CA, when it serves HTTPS).
  // extra: more NAME=value entries, added last.
  RunResult Run(std::vector<std::string> args, std::optional<Trust> trust = std::nullopt,
                const std::string& trustValue = "", const std::vector<std::string>& extra = {}) {
    // The program is started from the installation's directory and not from the build directory,
    // so that each installation works on its own cache.db.
    const std::string program = (dir_ / testing::ProgramName("azure-discovery")).string();
    // The argument list is a copy, so the caller's vector stays as it was. The program's own path
    // goes first because it is the child's argv[0].
    args.insert(args.begin(), {program, "-c", Credentials().string()});
    std::vector<std::string> environment;
    // Copies the caller's environment without the variables that would change the result: Azure
    // settings, and trusted roots set on the machine running the tests. Without this filter, a
    // root variable of the host could stand beside the one under test.
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("AZURE_") || entry.starts_with("SSL_CERT_") || entry.starts_with("CURL_CA_BUNDLE=")) {
        continue;
      }
      environment.emplace_back(entry);
    }
    environment.push_back("AZURE_AUTHORITY_HOST=" + simulator_.BaseUrl());
    environment.push_back("AZURE_RESOURCE_MANAGER_ENDPOINT=" + simulator_.BaseUrl());
    // An absent trust and Trust::None differ. Absent means the simulator's CA file if there is a
    // CA, and nothing for plain http; an explicit None withholds the CA even from an HTTPS
    // simulator.
    if (!trust) trust = simulator_.CaCertificatePem().empty() ? Trust::None : Trust::CertFile;
    switch (*trust) {
      case Trust::None:
        break;
      case Trust::CertFile:
        // An empty trustValue stands for the installation's own CA file, or its CA directory in
        // the SSL_CERT_DIR case. Another value is passed on unchanged, so a test can name a wrong
        // file or a list of directories.
        environment.push_back("SSL_CERT_FILE=" + (trustValue.empty() ? CaFile().string() : trustValue));
        break;
      case Trust::CertDir:
        environment.push_back("SSL_CERT_DIR=" + (trustValue.empty() ? CaDir().string() : trustValue));
        break;
      case Trust::CurlBundle:
        environment.push_back("CURL_CA_BUNDLE=" + (trustValue.empty() ? CaFile().string() : trustValue));
        break;
    }
    // Since the switch sets at most one trust variable, a test that needs two of them adds the
    // second here. Entries are appended without a check for names already present.
    environment.insert(environment.end(), extra.begin(), extra.end());
    testing::ChildResult child = testing::RunProgramWithEnvironment(program, args, environment);
    RunResult result;
    result.status = child.status;
    // The text is moved out of the child's result, so the parsing on the next line has to read it
    // from result.output.
    result.output = std::move(child.stderrText);
    result.lines = ParseLogLines(result.output);
    return result;
  }

  // Lists the IDs group by group, in the order of the scenario. Tests count on this: with three
  // groups of three machines, index 4 is group 1, machine 1 (1 * 3 + 1), and index 8 is the last
  // machine of the last group.
  std::vector<std::string> VmIds() const {
    std::vector<std::string> ids;
    for (const auto& group : scenario_.subscriptions.front().resourceGroups) {
      for (const auto& vm : group.virtualMachines) ids.push_back(vm.body["properties"]["vmId"]);
    }
    return ids;
  }

  // Both indexes start at 0 and are not checked, so they must lie within the scenario the test
  // generated.
  const sim::VirtualMachine& Vm(size_t group, size_t index) const {
    return scenario_.subscriptions.front().resourceGroups[group].virtualMachines[index];
  }
  const std::string& GroupName(size_t group) const {
    return scenario_.subscriptions.front().resourceGroups[group].name;
  }

 private:
  // Must stay declared before simulator_. Members are initialised in the order of declaration, and
  // the constructor copies the scenario here before it moves it into the simulator. This copy
  // stays as generated when a test deletes a machine in the simulator, so VmIds still lists that
  // machine.
  sim::Scenario scenario_;
  sim::Simulator simulator_;
  std::string label_;
  fs::path dir_;
};

// The VM IDs of the records in a directory, checking that each file is the
// record of the VM it is named after.
std::set<std::string> RecordsIn(const fs::path& dir) {
  std::set<std::string> ids;
  // A directory that doesn't exist counts as one without records, so a check for no records holds
  // whether or not the program made the directory.
  if (!fs::exists(dir)) return ids;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    // The last argument turns exceptions off: broken JSON gives a discarded value, which is
    // reported as a failure with the file's path and left out of the result, and the loop goes on
    // to the next file.
    const auto document = nlohmann::json::parse(ReadFile(entry.path()), nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << entry.path();
    if (document.is_discarded()) continue;
    EXPECT_EQ(document.value("device id", ""), entry.path().stem().string());
    ids.insert(entry.path().stem().string());
  }
  return ids;
}

// Directory entries come in no fixed order, so IDs are compared as sets. A repeated ID would
// disappear in the conversion.
std::set<std::string> Set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// A PEM file with a private key and no certificate: what a bundle variable
// pointed at the wrong file of a pair holds.
std::string MakeKeyOnlyPem() { return sim::MakeTestCertificate().privateKeyPem; }

struct CacheRow {
  std::string id, label, region, spare;
  // The defaulted comparison goes field by field in the order of declaration. It provides both the
  // ordering std::set needs and the equality the expectations use.
  auto operator<=>(const CacheRow&) const = default;
};

// Reads the Discovery table as a set of rows. A missing file, a file that can't be opened and a
// missing table all give an empty set, so an empty result means only that no rows could be read.
std::set<CacheRow> DiscoveryRows(const fs::path& cache) {
  std::set<CacheRow> rows;
  sqlite3* db = nullptr;
  // Read-only, so that looking at the cache never creates cache.db; a plain open would make an
  // empty file.
  if (sqlite3_open_v2(cache.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite normally hands out a connection even when opening fails, and it has to be closed all
    // the same. Closing a null pointer does nothing.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT Id, Label, Region, Spare FROM Discovery", -1, &statement, nullptr) == SQLITE_OK) {
    // A NULL column comes back as a null pointer, from which a std::string can't be built, so it
    // is turned into an empty string.
    auto text = [&](int c) {
      const unsigned char* v = sqlite3_column_text(statement, c);
      return v ? std::string(reinterpret_cast<const char*>(v)) : std::string();
    };
    while (sqlite3_step(statement) == SQLITE_ROW) rows.insert({text(0), text(1), text(2), text(3)});
  }
  // The statement has to go before the connection, because sqlite3_close refuses to close one with
  // unfinished statements. If the prepare failed the pointer is still null, which finalize
  // accepts.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Builds the rows a full discovery should leave: the group's name is expected in Region and the
// machine's name in Spare. The set of group indexes limits the result to those groups; an empty
// set means all groups, so it can't be used to ask for no rows.
std::set<CacheRow> ExpectedRows(const Installation& inst, const std::string& label, std::set<size_t> groups = {}) {
  std::set<CacheRow> rows;
  const auto& all = inst.Scenario().subscriptions.front().resourceGroups;
  for (size_t g = 0; g < all.size(); ++g) {
    if (!groups.empty() && !groups.contains(g)) continue;
    for (const auto& vm : all[g].virtualMachines) {
      rows.insert({vm.body["properties"]["vmId"], label, all[g].name, vm.body["name"]});
    }
  }
  return rows;
}

// Runs one or more statements, separated by semicolons, on the cache between two runs of the
// program. The ASSERT returns only from this helper: after a failed open the test is marked as
// failed but goes on.
void ExecOnCache(const fs::path& cache, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(cache.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The path of a record as the program logs it. Full discovery puts "Writing into " before it and
// discovery by ID "writing into ", so the callers add that part themselves.
std::string WritingInto(const fs::path& dir, const std::string& id) { return (dir / (id + ".json")).string(); }

// ---------------------------------------------------------------------------
// Full discovery

TEST(FullDiscoveryRun, DefaultAndDashAWriteEveryRecordAndFillTheCache) {
  for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"-a"},
                                               std::vector<std::string>{"-a", "-st"}}) {
    // Each mode gets a new installation, as the test also shows that the run itself creates
    // cache.db, and an earlier mode would have left one behind.
    Installation inst(sim::Generate(3, 3));
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-o", inst.Out().string()});
    SCOPED_TRACE(::testing::PrintToString(mode));
    ASSERT_FALSE(fs::exists(inst.Cache()));

    RunResult run = inst.Run(args);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(RecordsIn(inst.Out()), Set(inst.VmIds()));
    EXPECT_EQ(DiscoveryRows(inst.Cache()), ExpectedRows(inst, "e2e"));

    // The info-level output: start, discovery, one line per file in listing order, end.
    std::vector<LogLine> expected = {{"info", "azure-discovery starts"},
                                     {"info", "Starting global discovery"},
                                     {"info", "Discovery done"}};
    for (const auto& id : inst.VmIds()) expected.push_back({"info", "Writing into " + WritingInto(inst.Out(), id)});
    expected.push_back({"info", "azure-discovery ends"});
    // The whole list is compared, so an additional line, a warning or error among them, fails the
    // test just as a missing line or another order does.
    EXPECT_EQ(run.lines, expected) << run.output;
  }
}

TEST(FullDiscoveryRun, RecordsCarryTheirGroupAndLabel) {
  // With two groups of two machines, index 3 is group 1, machine 1 (1 * 2 + 1). The checks below
  // therefore look at the second group, which would show a record carrying the first group's name.
  Installation inst(sim::Generate(2, 2), "label-in-records");
  ASSERT_EQ(inst.Run({"-o", inst.Out().string()}).status, 0);
  const auto document =
      nlohmann::json::parse(ReadFile(inst.Out() / (inst.VmIds()[3] + ".json")));
  EXPECT_EQ(document["resource group"], inst.GroupName(1));
  EXPECT_EQ(document["credentials label"], "label-in-records");
  EXPECT_EQ(document["computer name"], inst.Vm(1, 1).body["name"]);
}

TEST(FullDiscoveryRun, PerformanceLinesWithDashT) {
  Installation inst(sim::Generate(1, 2));
  RunResult run = inst.Run({"-t", "-o", inst.Out().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string g = inst.GroupName(0);
  EXPECT_TRUE(run.Has({"info", "PerfLog - Azure Full Discovery for 'e2e' started"}));
  EXPECT_TRUE(run.Has({"info", "PerfLog - Getting VM client list for resourceGroup " + g + " for 'e2e'"}));
  EXPECT_TRUE(run.Has({"info", "PerfLog - Added " + inst.Vm(0, 1).body["name"].get<std::string>() +
                                   " to the instances for 'e2e'"}));
  EXPECT_TRUE(run.Has({"info", "PerfLog - Azure Full Discovery for 'e2e' ended"}));
}

TEST(FullDiscoveryRun, FailuresBeforeTheMachinesEndWithStatusFiveAndNoRecords) {
  struct Case {
    const char* name;
    std::function<void(Installation&)> breakIt;
    std::string perfLine;  // a line the failure writes with -t, "" for none
  };
  // Each case breaks a later step than the one before. A wrong secret gives the same performance
  // line as a failing group page, because the sign-in error only shows when the first page of
  // groups is fetched.
  const Case cases[] = {
      {"session", [](Installation& i) { i.WriteCredentials("e2e", i.Scenario().credentials.front().clientSecret, ""); },
       ""},
      {"sign-in", [](Installation& i) { i.WriteCredentials("e2e", "wrong-secret"); },
       "PerfLog - Azure Full Discovery for 'e2e' failed getting Resource Groups NextPage with error: "},
      {"group page", [](Installation& i) { i.Sim().FailPage(Operation::ListResourceGroups, 1, 400); },
       "PerfLog - Azure Full Discovery for 'e2e' failed getting Resource Groups NextPage with error: "},
      {"network tables", [](Installation& i) { i.Sim().FailPage(Operation::ListPublicIPAddresses, 1, 403); },
       "PerfLog - Azure Full Discovery for 'e2e' failed getting Public IP Addresses NextPage with error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst(sim::Generate(2, 2));
    // The fault is set after the installation is complete and before the run, so it replaces the
    // good credentials or configures a simulator that is already serving.
    c.breakIt(inst);
    RunResult run = inst.Run({"-t", "-o", inst.Out().string()});
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_TRUE(RecordsIn(inst.Out()).empty());
    // Holds as well when the run ended before it made a cache.db, since DiscoveryRows gives no
    // rows for a missing file.
    EXPECT_TRUE(DiscoveryRows(inst.Cache()).empty());
    // The same failure is reported twice, once as the discovery fails and once as the program
    // ends, and each report must come exactly once.
    EXPECT_EQ(run.CountStartingWith("error", "Error discovering: "), 1u) << run.output;
    EXPECT_EQ(run.CountStartingWith("error", "Discovery returned error: '"), 1u) << run.output;
    if (!c.perfLine.empty()) {
      EXPECT_EQ(run.CountStartingWith("info", c.perfLine), 1u) << run.output;
    }
    EXPECT_FALSE(run.Has({"info", "azure-discovery ends"}));
  }
}

// The second machine page of the third group fails: status 5, nothing
// written, and the cache keeps the first two groups.
TEST(FullDiscoveryRun, FailingMachinePageKeepsEarlierGroupsInTheCache) {
  sim::Scenario scenario = sim::Generate(4, 2);
  // Puts five machines in the third group, while the other groups keep two. With pages of three,
  // this group needs two pages (3 + 2) and the others fit in one, so a fault on page 2 can only
  // strike here.
  scenario.subscriptions.front().resourceGroups[2].virtualMachines =
      sim::Generate(1, 5).subscriptions.front().resourceGroups[0].virtualMachines;
  scenario.pageSizes.virtualMachines = 3;
  Installation inst(scenario);
  inst.Sim().FailPage(Operation::ListVirtualMachines, 2, 400);
  RunResult run = inst.Run({"-t", "-o", inst.Out().string()});
  EXPECT_EQ(run.status, 5) << run.output;
  EXPECT_TRUE(RecordsIn(inst.Out()).empty());
  // Groups 0 and 1 were stored as they were finished. Nothing of group 2 is kept, not even the
  // three machines of its good first page, and group 3 is never reached.
  EXPECT_EQ(DiscoveryRows(inst.Cache()), ExpectedRows(inst, "e2e", {0, 1}));
  EXPECT_EQ(run.CountStartingWith("info", "PerfLog - Azure Full Discovery for Index 'e2e' failed getting VM client "
                                          "list for resourceGroup with error: "),
            1u)
      << run.output;
}

TEST(FullDiscoveryRun, FailingInstanceViewStillWritesTheRecord) {
  Installation inst(sim::Generate(2, 2));
  inst.Sim().FailVirtualMachine(Operation::GetInstanceView, inst.Vm(1, 0).body["name"], 404);
  RunResult run = inst.Run({"-o", inst.Out().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(RecordsIn(inst.Out()), Set(inst.VmIds()));
  EXPECT_EQ(DiscoveryRows(inst.Cache()), ExpectedRows(inst, "e2e"));
  // The empty prefix matches every error line, so this says that a full discovery tolerates the
  // missing instance view without logging an error. Discovery by ID treats the same fault as a
  // machine not found.
  EXPECT_EQ(run.CountStartingWith("error", ""), 0u) << run.output;
}

// A store that fails for one group is logged; the run succeeds, every record
// is written, the other groups are cached.
TEST(FullDiscoveryRun, FailingCacheStoreIsLoggedAndTheRunSucceeds) {
  Installation inst(sim::Generate(3, 2));
  ASSERT_EQ(inst.Run({}).status, 0);  // creates cache.db
  // The table has to exist before a trigger can be put on it, hence the first run. Its rows are
  // then removed, as otherwise the refused group would still show rows from that run.
  ExecOnCache(inst.Cache(), "DELETE FROM Discovery; DELETE FROM Instances;");
  // Makes SQLite itself refuse the rows of one group. The program sees an ordinary failed insert
  // for group 1, while the inserts for groups 0 and 2 go through.
  ExecOnCache(inst.Cache(), "CREATE TRIGGER refuse BEFORE INSERT ON Discovery WHEN NEW.Region = '" +
                                inst.GroupName(1) + "' BEGIN SELECT RAISE(ABORT, 'store refused'); END");
  RunResult run = inst.Run({"-o", inst.Out().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(RecordsIn(inst.Out()), Set(inst.VmIds()));
  EXPECT_EQ(DiscoveryRows(inst.Cache()), ExpectedRows(inst, "e2e", {0, 2}));
  EXPECT_EQ(run.CountStartingWith("error", "Azure Full Discovery: unable to save discovered instances to cache for "
                                           "label 'e2e': "),
            1u)
      << run.output;
}

TEST(FullDiscoveryRun, UnusableCacheFileFailsEveryStoreButNotTheRun) {
  Installation inst(sim::Generate(2, 1));
  // SQLite can't open a directory as a database, so each store fails. There is one store per
  // group, hence the two error lines expected for two groups.
  fs::create_directories(inst.Cache());  // a directory where the file should be
  RunResult run = inst.Run({"-o", inst.Out().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(RecordsIn(inst.Out()), Set(inst.VmIds()));
  EXPECT_EQ(run.CountStartingWith("error", "Azure Full Discovery: unable to save discovered instances to cache for "
                                           "label 'e2e': "),
            2u)
      << run.output;
}

// ---------------------------------------------------------------------------
// Discovery by VM ID

class ByIdRun : public ::testing::Test {
 protected:
  // Discovery by ID finds a machine through the cache, so a full run has to fill it first. If that
  // run fails, the ASSERT keeps the test body from running at all.
  void SetUp() override {
    inst_ = std::make_unique<Installation>(sim::Generate(3, 3));
    ASSERT_EQ(inst_->Run({}).status, 0);  // fills the cache
    // Clears what the filling run did, so that the request counts in the tests belong only to the
    // run by ID.
    inst_->Sim().ResetObservations();
    // Nine IDs in scenario order: 0 to 2 are in group 0, 3 to 5 in group 1 and 6 to 8 in group 2.
    ids_ = inst_->VmIds();
  }
  Installation& inst() { return *inst_; }
  std::unique_ptr<Installation> inst_;
  std::vector<std::string> ids_;
};

TEST_F(ByIdRun, DashDFetchesOneMachineThroughTheCache) {
  RunResult run = inst().Run({"-d", ids_[4], "-o", inst().Out().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(RecordsIn(inst().Out()), std::set<std::string>{ids_[4]});
  const std::vector<LogLine> expected = {
      {"info", "azure-discovery starts"},
      {"info", "Starting to discover the device with id '" + ids_[4] + "'"},
      {"info", "Discovery done"},
      {"info", "writing into " + WritingInto(inst().Out(), ids_[4])},
      {"info", "azure-discovery ends"},
  };
  EXPECT_EQ(run.lines, expected);
  auto counters = inst().Sim().Counters();
  EXPECT_EQ(counters[Operation::GetVirtualMachine].requests, 1u);
  EXPECT_EQ(counters[Operation::GetInstanceView].requests, 1u);
  // No listing of machines shows that the group and name came from the cache, and that one machine
  // and its instance view were fetched directly.
  EXPECT_EQ(counters[Operation::ListVirtualMachines].requests, 0u);
}

TEST_F(ByIdRun, DashDfFetchesTheListedMachines) {
  // A final line feed adds an empty ID, which is not found.
  const fs::path ids = inst().WriteFile("ids.txt", ids_[0] + "\n" + ids_[8] + "\nnot-a-vm\n");
  RunResult run = inst().Run({"-df", ids.string(), "-o", inst().Out().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(RecordsIn(inst().Out()), (std::set<std::string>{ids_[0], ids_[8]}));
  // The four are the two real IDs, "not-a-vm" and the empty ID after the last line feed. The two
  // that are not found lower the number returned but don't change the exit status.
  EXPECT_TRUE(run.Has({"info", "Starting to discover '4' instances"})) << run.output;
  EXPECT_TRUE(run.Has({"info", "Discovery done; returned 2 instances from 4 instance IDs"})) << run.output;
  EXPECT_EQ(run.CountStartingWith("info", "writing into "), 2u);
}

TEST_F(ByIdRun, UnknownIdAndDeletedMachineGiveNoRecordAndStatusZero) {
  // Group 2, machine 1 is ids_[7] (2 * 3 + 1). It is deleted in the simulator only: its cache row
  // stays, so the program still looks it up and fails at the fetch, unlike the unknown ID, which
  // has no row.
  ASSERT_TRUE(inst().Sim().DeleteVirtualMachine(inst().Scenario().subscriptions.front().id, inst().GroupName(2),
                                                inst().Vm(2, 1).body["name"]));
  {
    RunResult run = inst().Run({"-d", "00000000-aaaa-bbbb-cccc-000000000000", "-o", inst().Out().string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.Has({"error", "Nil instance returned\n"})) << run.output;
  }
  {
    RunResult run = inst().Run({"-d", ids_[7], "-o", inst().Out().string()});
    EXPECT_EQ(run.status, 0) << run.output;
    // The start and the end of this message are checked separately because the error text between
    // them comes from the failed request.
    EXPECT_EQ(run.CountStartingWith("error", "Error '"), 1u) << run.output;
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                            [&](const LogLine& l) {
                              return l.msg.ends_with("' getting vm for instance ID '" + ids_[7] + "' for e2e");
                            }),
              1)
        << run.output;
    EXPECT_TRUE(run.Has({"error", "Nil instance returned\n"})) << run.output;
  }
  {
    // One ID and no final line feed, so the list holds just the deleted machine. An empty result
    // of a list has its own message, different from that for a single ID.
    const fs::path ids = inst().WriteFile("gone.txt", ids_[7]);
    RunResult run = inst().Run({"-df", ids.string(), "-o", inst().Out().string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.Has({"error", "No instance found\n"})) << run.output;
  }
  EXPECT_TRUE(RecordsIn(inst().Out()).empty());
}

TEST_F(ByIdRun, FailingInstanceViewMeansNotFound) {
  // Group 0, machine 2 is ids_[2]. The machine itself can still be fetched; only its instance view
  // fails, and that is enough for the run to give no record.
  inst().Sim().FailVirtualMachine(Operation::GetInstanceView, inst().Vm(0, 2).body["name"], 404);
  RunResult run = inst().Run({"-d", ids_[2], "-o", inst().Out().string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                          [&](const LogLine& l) {
                            return l.level == "error" &&
                                   l.msg.ends_with("' getting instanceView for instance ID '" + ids_[2] + "' for e2e");
                          }),
            1)
      << run.output;
  EXPECT_TRUE(run.Has({"error", "Nil instance returned\n"}));
  EXPECT_TRUE(RecordsIn(inst().Out()).empty());
}

TEST_F(ByIdRun, SetUpFailuresEndWithStatusFive) {
  {
    // Without a tenant no sign-in credential can be made.
    inst().WriteCredentials("e2e", inst().Scenario().credentials.front().clientSecret, "");
    RunResult run = inst().Run({"-d", ids_[0], "-o", inst().Out().string()});
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_EQ(run.CountStartingWith("error", "Azure Discovery for 'e2e' failed creating with error: "), 1u)
        << run.output;
    // Puts the good credentials back; otherwise the next run would stop at the missing tenant
    // again and never come to the network interfaces.
    inst().WriteCredentials("e2e", inst().Scenario().credentials.front().clientSecret);
  }
  {
    inst().Sim().FailPage(Operation::ListNetworkInterfaces, 1, 403, 1);
    RunResult run = inst().Run({"-d", ids_[0], "-o", inst().Out().string()});
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_EQ(run.CountStartingWith("error", "Azure Discovery for 'e2e' failed reviewing common data with error: "),
              1u)
        << run.output;
  }
  EXPECT_TRUE(RecordsIn(inst().Out()).empty());
}

TEST(ByIdCacheOpen, UnusableCacheFileEndsWithStatusFive) {
  Installation inst(sim::Generate(1, 1));
  // Full discovery gets by without a usable cache, but discovery by ID can't find a machine
  // without one, so the same obstacle ends this run with status 5.
  fs::create_directories(inst.Cache());
  RunResult run = inst.Run({"-d", inst.VmIds()[0], "-o", inst.Out().string()});
  EXPECT_EQ(run.status, 5) << run.output;
  EXPECT_EQ(run.CountStartingWith("error", "Azure Discovery for 'e2e' failed allocating a new instance with error: "),
            1u)
      << run.output;
}

TEST_F(ByIdRun, ThresholdRunsAFullDiscoveryInstead) {
  // Neither file ends in a line feed, as that would add an empty ID. The counts have to be exactly
  // 3 and 2: a third entry in two.txt would reach the limit of 3 and start a full discovery there
  // as well.
  const fs::path three = inst().WriteFile("three.txt", ids_[0] + "\n" + ids_[4] + "\n" + ids_[8]);
  const fs::path two = inst().WriteFile("two.txt", ids_[0] + "\n" + ids_[4]);
  {
    // Three IDs with -m 3 already cause the switch, so reaching the limit is enough. The logged
    // "(3 > 3)" is matched as the program prints it.
    RunResult run = inst().Run({"-t", "-m", "3", "-df", three.string(), "-o", inst().Out().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.Has({"info", "PerfLog - Azure Multi Discovery for too many devices (3 > 3); executing a Full "
                                 "Discovery"}))
        << run.output;
    EXPECT_EQ(inst().Sim().Counters()[Operation::ListResourceGroups].requests, 1u);
    // Although the full discovery goes through all nine machines, only the three that were asked
    // for are written.
    EXPECT_EQ(RecordsIn(inst().Out()), (std::set<std::string>{ids_[0], ids_[4], ids_[8]}));
  }
  // The first run's group listing would otherwise be counted in the second, which is expected to
  // have none.
  inst().Sim().ResetObservations();
  {
    RunResult run = inst().Run({"-t", "-m", "3", "-df", two.string(), "-o", inst().Out().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.CountStartingWith("info", "PerfLog - Azure Multi Discovery for too many devices"), 0u);
    EXPECT_EQ(inst().Sim().Counters()[Operation::ListResourceGroups].requests, 0u);
    EXPECT_EQ(inst().Sim().Counters()[Operation::GetVirtualMachine].requests, 2u);
  }
}

// ---------------------------------------------------------------------------
// Command files: several discoveries at once on one back end and one cache.

TEST(CommandFileRun, ConcurrentDiscoveriesShareOneBackEndAndCache) {
  Installation inst(sim::Generate(4, 3));
  const auto ids = inst.VmIds();
  ASSERT_EQ(inst.Run({}).status, 0);  // the -d and -df lines need the cache
  const fs::path idsFile = inst.WriteFile("ids.txt", ids[1] + "\n" + ids[10]);
  // By position from 0: "-a", an empty line, "-d", "-df" ending in a carriage return and line
  // feed, "-a", and "-d" without a final line feed. The empty line starts nothing but keeps its
  // place in the count.
  const fs::path commands =
      inst.WriteFile("commands.txt", "-a\n\n-d " + ids[5] + "\n-df " + idsFile.string() + "\r\n-a\n-d " + ids[11]);
  // The -o path serves as a stem here: each discovery writes to a sibling whose name begins with
  // "cmd_", which is why the loop below searches the installation's directory.
  const fs::path out = inst.Dir() / "cmd";
  fs::create_directories(out);

  const auto before = std::chrono::system_clock::now();
  RunResult run = inst.Run({"-f", commands.string(), "-o", out.string()});
  ASSERT_EQ(run.status, 0) << run.output;

  // One directory per started line, named out_<timestamp>_<index>.
  std::map<int, fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(inst.Dir())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("cmd_")) continue;
    const auto last = name.rfind('_');
    // Takes the digits between "cmd_" and the last underscore. In "cmd_1700000000_2" that
    // underscore is at 14, so ten characters are taken from position 4, and the index after it is
    // 2.
    const auto stamp = std::stoll(name.substr(4, last - 4));
    // The stamp is in whole seconds since the epoch; one second of slack is allowed against the
    // time taken before the run.
    EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
    dirs[std::stoi(name.substr(last + 1))] = entry.path();
  }
  // Six lines less the empty one make five directories, with the keys 0, 2, 3, 4 and 5. The check
  // comes first because dirs[n] would quietly add an empty path for a missing key.
  ASSERT_EQ(dirs.size(), 5u) << run.output;
  EXPECT_EQ(RecordsIn(dirs[0]), Set(ids));
  EXPECT_EQ(RecordsIn(dirs[2]), std::set<std::string>{ids[5]});
  EXPECT_EQ(RecordsIn(dirs[3]), (std::set<std::string>{ids[1], ids[10]}));
  EXPECT_EQ(RecordsIn(dirs[4]), Set(ids));
  EXPECT_EQ(RecordsIn(dirs[5]), std::set<std::string>{ids[11]});
  EXPECT_EQ(DiscoveryRows(inst.Cache()), ExpectedRows(inst, "e2e"));
  // Errors met while the discoveries share the cache, such as a refused store, would appear as
  // error lines even if all records were written.
  EXPECT_EQ(run.CountStartingWith("error", ""), 0u) << run.output;
}

TEST(CommandFileRun, FailingLinesCountAsErrors) {
  Installation inst(sim::Generate(1, 1));
  // Two lines can't be carried out: "-d" has no ID and "-x" is no option. The message for the last
  // line shows that the program goes on past them, and the final 'got errors' sums up the run.
  const fs::path commands = inst.WriteFile("commands.txt", "-a\n-d\n-x\n-d not-cached");
  RunResult run = inst.Run({"-f", commands.string(), "-o", inst.Out().string()});
  EXPECT_EQ(run.status, 5) << run.output;
  EXPECT_TRUE(run.Has({"error", "Error: '-d' option with no device ID in commands file\n"})) << run.output;
  EXPECT_TRUE(run.Has({"error", "Invalid option '-x' in commands file\n"})) << run.output;
  EXPECT_TRUE(run.Has({"error", "Nil instance returned\n"})) << run.output;
  EXPECT_TRUE(run.Has({"error", "Discovery returned error: 'got errors'"})) << run.output;
}

// ---------------------------------------------------------------------------
// Trusted roots: the simulator serves HTTPS with a certificate of a CA made at
// its start, which no system trusts.

TEST(TrustRun, SignsInAndDiscoversWithTheCaGivenOnlyThroughOneVariable) {
  for (const auto& [trust, name] : {std::pair{Trust::CertFile, "SSL_CERT_FILE"}, std::pair{Trust::CertDir, "SSL_CERT_DIR"},
                                    std::pair{Trust::CurlBundle, "CURL_CA_BUNDLE"}}) {
    SCOPED_TRACE(name);
    Installation inst(sim::Generate(2, 2));
    // Guards the test's premise: over plain http each variable would pass without being used.
    ASSERT_TRUE(inst.Sim().BaseUrl().starts_with("https://"));
    RunResult run = inst.Run({"-o", inst.Out().string()}, trust);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(RecordsIn(inst.Out()), Set(inst.VmIds()));
    auto counters = inst.Sim().Counters();
    // One token serves the whole run, although the machines' instance views are fetched with
    // separate requests, four of them for two groups of two.
    EXPECT_EQ(counters[Operation::Token].requests, 1u);
    EXPECT_EQ(counters[Operation::GetInstanceView].requests, inst.VmIds().size());
  }
}

// Every connection verifies against one store made from the roots at start:
// the CA is found behind the system's whole bundle in one file, and in the
// second of two directories.
TEST(TrustRun, TheCaIsFoundAmongManyRootsAndInALaterDirectory) {
  Installation inst(sim::Generate(3, 4));
  Installation other(sim::Generate(1, 1));
  std::string system;
  // The system's bundle is used where it exists. Without it the file still holds another CA's
  // certificate ahead of the right one, so the program has to read beyond the first.
  if (fs::exists("/etc/ssl/certs/ca-certificates.crt")) system = ReadFile("/etc/ssl/certs/ca-certificates.crt");
  const fs::path bundle = inst.WriteFile("bundle.pem", system + ReadFile(other.CaFile()) + ReadFile(inst.CaFile()));
  struct Case {
    const char* name;
    Trust trust;
    std::string value;
  };
  const Case cases[] = {
      {"the system's bundle, another CA and the CA in SSL_CERT_FILE", Trust::CertFile, bundle.string()},
      // (Not the other simulator's: both CAs bear one name, so one hashed
      // name, and a lookup stops at the first directory holding it.)
      {"the system's directory, then the CA's in SSL_CERT_DIR", Trust::CertDir,
       (fs::is_directory("/etc/ssl/certs") ? "/etc/ssl/certs:" : "") + inst.CaDir().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use one installation and one output directory, so the second finds the first
    // one's records there. Resetting the counters lets the request count, 12 for three groups of
    // four, show that this run did the work.
    inst.Sim().ResetObservations();
    RunResult run = inst.Run({"-o", inst.Out().string()}, c.trust, c.value);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(RecordsIn(inst.Out()), Set(inst.VmIds()));
    EXPECT_EQ(inst.Sim().Counters()[Operation::GetInstanceView].requests, inst.VmIds().size());
  }
}

TEST(TrustRun, WithoutTheCaTheRunFailsOnTheCertificateAndSaysWhereTheRootsCameFrom) {
  // Another CA's certificate is as good as none.
  Installation other(sim::Generate(1, 1));
  struct Case {
    const char* name;
    Trust trust;
    std::string value;
    bool caInCertFile;  // the simulator's CA in SSL_CERT_FILE as well
    std::string roots;  // where the error says the roots came from
  };
  const std::string otherFile = other.CaFile().string();
  const Case cases[] = {
      {"no variable", Trust::None, "", false, "the system's bundle and the system's directory"},
      {"another CA in SSL_CERT_FILE", Trust::CertFile, otherFile, false,
       "the bundle '" + otherFile + "' from SSL_CERT_FILE and the system's directory"},
      {"another CA in SSL_CERT_DIR", Trust::CertDir, other.CaDir().string(), false,
       "the system's bundle and the directory '" + other.CaDir().string() + "' from SSL_CERT_DIR"},
      // A machine-wide CURL_CA_BUNDLE hides the CA given in SSL_CERT_FILE.
      {"another CA in CURL_CA_BUNDLE, the CA in SSL_CERT_FILE", Trust::CurlBundle, otherFile, true,
       "the bundle '" + otherFile + "' from CURL_CA_BUNDLE and the system's directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst(sim::Generate(1, 2));
    std::vector<std::string> extra;
    // Run sets only one trust variable, so the right CA is added through the extra entries. The
    // run must fail all the same, which shows that CURL_CA_BUNDLE takes precedence over
    // SSL_CERT_FILE.
    if (c.caInCertFile) extra.push_back("SSL_CERT_FILE=" + inst.CaFile().string());
    RunResult run = inst.Run({"-o", inst.Out().string()}, c.trust, c.value, extra);
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_EQ(run.CountStartingWith("error", "Discovery returned error: '"), 1u) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("SSL certificate problem")) << run.output;
    // The closing parenthesis is left out, so only the beginning of the list of roots is fixed and
    // more text may follow.
    EXPECT_THAT(run.output, ::testing::HasSubstr("(trusted roots: " + c.roots)) << run.output;
    EXPECT_TRUE(RecordsIn(inst.Out()).empty());
    // The handshake failed, so no request was answered, the sign-in included.
    EXPECT_EQ(inst.Sim().Totals().requests, 0u);
  }
}

TEST(TrustRun, UnusableTrustVariableIsASignInErrorNamingIt) {
  Installation inst(sim::Generate(1, 1));
  // The file can be read and is valid PEM, so the error has to come from the lack of a certificate
  // in it and not from opening or parsing it.
  const fs::path keyOnly = inst.WriteFile("key-only.pem", MakeKeyOnlyPem());
  const fs::path notDir = inst.CaFile();
  struct Case {
    Trust trust;
    std::string value;
    std::string error;  // the start of the reason after the variable and path
  };
  // In the last case the first directory holds the right CA and the second doesn't exist: one bad
  // entry in the list is enough to stop the sign-in, and the error names that entry alone.
  const Case cases[] = {
      {Trust::CertFile, (inst.Dir() / "missing.pem").string(),
       "cannot sign in: SSL_CERT_FILE names '" + (inst.Dir() / "missing.pem").string() +
           "', which cannot be read: open "},
      {Trust::CurlBundle, keyOnly.string(),
       "cannot sign in: CURL_CA_BUNDLE names '" + keyOnly.string() + "', which holds no PEM certificate"},
      {Trust::CertDir, notDir.string(),
       "cannot sign in: SSL_CERT_DIR names '" + notDir.string() + "', which is not a directory that can be read"},
      {Trust::CertDir, inst.CaDir().string() + ":" + (inst.Dir() / "nowhere").string(),
       "cannot sign in: SSL_CERT_DIR names '" + (inst.Dir() / "nowhere").string() + "', which is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunResult run = inst.Run({"-o", inst.Out().string()}, c.trust, c.value);
    EXPECT_EQ(run.status, 5) << run.output;
    // Only the start of the reason is compared, because text from the operating system may follow,
    // as after "open " in the first case.
    EXPECT_EQ(run.CountStartingWith("error", "Discovery returned error: '" + c.error), 1u) << run.output;
    // The variable is checked before anything is sent. The total stays at zero through all cases,
    // so no reset is needed between them.
    EXPECT_EQ(inst.Sim().Totals().requests, 0u);
  }
  EXPECT_TRUE(RecordsIn(inst.Out()).empty());
}

// OpenSSL's own directory lookup would open a FIFO at a hashed name and wait
// for a writer for ever; each file of SSL_CERT_DIR is read as a regular file.
TEST(TrustRun, FileOfSslCertDirThatIsNotARegularFileIsPassedOver) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' file systems hold no FIFO, the file a lookup in SSL_CERT_DIR would wait on";
#else
  Installation inst(sim::Generate(1, 2));
  std::string hashed;
  for (const auto& entry : fs::directory_iterator(inst.CaDir())) {
    // A hashed name such as "0a1b2c3d.0" has the extension ".0" and a stem of eight digits. If
    // none is found the string stays empty and the length check below ends the test.
    if (entry.path().extension() == ".0") hashed = entry.path().stem().string();
  }
  ASSERT_EQ(hashed.size(), 8u) << "openssl rehash made no hashed name";
  const fs::path dir = inst.Dir() / "ca-with-fifo";
  fs::create_directories(dir);
  // The FIFO takes the first name a lookup tries, ".0", and the CA the next, ".1". The run can
  // only succeed by passing over the one and going on to the other; a program that opened the FIFO
  // to read would hang here.
  ASSERT_EQ(::mkfifo((dir / (hashed + ".0")).c_str(), 0600), 0);
  fs::copy_file(inst.CaFile(), dir / (hashed + ".1"));
  RunResult run = inst.Run({"-o", inst.Out().string()}, Trust::CertDir, dir.string());
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(RecordsIn(inst.Out()), Set(inst.VmIds()));
#endif
}

// With -p, libcurl's text names only a host and port, which a user takes for
// Azure's; the error says it was the proxy.
TEST(ProxyRun, ProxyThatCannotBeReachedIsNamedInTheError) {
  Installation inst(sim::Generate(1, 1), "e2e", sim::ServerOptions{});
  // Nothing listens on this port, so the connection to the proxy is refused. The simulator serves
  // plain http, which leaves certificates out of the failure.
  const int port = testing::UnusedLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  RunResult run = inst.Run({"-o", inst.Out().string(), "-p", "http://user:pw-9931@" + proxy}, std::nullopt, "",
                           {"AZD_HTTP_MAX_TRIES=1"});
  EXPECT_EQ(run.status, 5) << run.output;
  EXPECT_EQ(run.CountStartingWith("error", "Discovery returned error: '"), 1u) << run.output;
  // The expected address has no user name or password, although -p was given both; the next check
  // makes sure that the password appears nowhere in the output.
  EXPECT_THAT(run.output, ::testing::HasSubstr("(proxy http://" + proxy + ")")) << run.output;
  EXPECT_THAT(run.output, Not(::testing::HasSubstr("pw-9931"))) << run.output;
  // The simulator was running and could have been reached directly, so zero requests show that the
  // program didn't go round the proxy.
  EXPECT_EQ(inst.Sim().Totals().requests, 0u);
}

TEST(TrustRun, PlainHttpStillServesOnLoopback) {
  Installation inst(sim::Generate(2, 1), "e2e", sim::ServerOptions{});
  ASSERT_TRUE(inst.Sim().BaseUrl().starts_with("http://"));
  // With no CA to offer, Run sets no trust variable, so this also shows that plain http needs
  // none.
  RunResult run = inst.Run({"-o", inst.Out().string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(RecordsIn(inst.Out()), Set(inst.VmIds()));
}

}  // namespace
}  // namespace azd
