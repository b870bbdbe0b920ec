#include "azure-plugin/discovery/instance_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace azd {
namespace {

namespace fs = std::filesystem;

fs::path TempDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("azd-azcache-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A test's directory, removed once what the test opened in it is closed
// (Windows removes no open file): declared before those objects.
struct Scratch {
  explicit Scratch(const std::string& name) : path(TempDir(name)) {}
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  const fs::path path;
};

TEST(AzureCacheGet, FoundGivesNameThenGroupAndMissIsTheExactError) {
  const Scratch scratch("get");
  const fs::path& dir = scratch.path;
  auto opened = NewInstanceCache((dir / "cache.db").string(), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  AzureCache cache(*opened);
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData({{"vm-1", "A", "rg-1", "web-1", "1"},
                                                  {"vm-1", "B", "rg-2", "web-2", "2"}})
                  .ok());

  struct Case {
    std::string vmId, label;
    std::optional<CachedVMLocation> found;
    std::string error;
  };
  const Case cases[] = {
      {"vm-1", "A", CachedVMLocation{"web-1", "rg-1"}, ""},
      // The Discovery row of label B keeps what that discovery saw, whatever
      // the Instances row says.
      {"vm-1", "B", CachedVMLocation{"web-2", "rg-2"}, ""},
      {"vm-1", "a", std::nullopt, "No instance with id vm-1 has been found in cache for user with label 'a'"},
      {"vm-2", "A", std::nullopt, "No instance with id vm-2 has been found in cache for user with label 'A'"},
      {"x' OR '1'='1", "A", std::nullopt,
       "No instance with id x' OR '1'='1 has been found in cache for user with label 'A'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vmId + "/" + c.label);
    auto got = cache.Get(c.vmId, c.label);
    if (c.found) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->VmName, c.found->VmName);
      EXPECT_EQ(got->ResourceGroup, c.found->ResourceGroup);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().code, ErrorCode::NotFound) << "a miss, not a failure";
    }
  }
}

// More threads than the pool opens connections: some wait for a free one.
TEST(AzureCacheGet, ManyThreadsLookUpAtOnce) {
  const Scratch scratch("threads");
  const fs::path& dir = scratch.path;
  auto opened = NewInstanceCache((dir / "cache.db").string(), true);
  ASSERT_TRUE(opened.has_value());
  AzureCache cache(*opened);
  std::vector<DiscoveryData> batch;
  for (int i = 0; i < 200; ++i) batch.push_back({"vm" + std::to_string(i), "L", "rg", "n" + std::to_string(i), "1"});
  ASSERT_TRUE(cache.UpdateCacheWithDiscoveryData(batch).ok());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 200; i += 64) {
        auto got = cache.Get("vm" + std::to_string(i), "L");
        if (!got || got->VmName != "n" + std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The process-wide cache: one test, since the first call of the process holds.
TEST(AzureCacheProcessWide, FirstCallWinsAndLaterCallsChangeNothing) {
  const Scratch scratch("once");
  const fs::path& dir = scratch.path;
  const fs::path bad = dir / "notes.txt";
  std::ofstream(bad) << "plain text, not a cache\n";
  EXPECT_EQ(GetAzureCache(), nullptr);

  // Concurrent first calls: exactly one opens, the others wait and succeed.
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!NewAzureCache(bad.string(), true).ok()) ++errors;
    });
  }
  for (auto& th : threads) th.join();
  // The one opening call reported the unusable file...
  EXPECT_EQ(errors.load(), 1);
  // ...and still published the cache, whose statements report the failure.
  AzureCache* cache = GetAzureCache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->Filename, bad.string());
  auto got = cache->Get("vm", "L");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "file is not a database");
  EXPECT_EQ(got.error().code, ErrorCode::IO) << "a broken file is a failure, not a miss";

  // A later call with a good path changes nothing and reports nothing.
  EXPECT_TRUE(NewAzureCache((dir / "cache.db").string(), false).ok());
  EXPECT_EQ(GetAzureCache(), cache);
  EXPECT_EQ(GetAzureCache()->Filename, bad.string());
  EXPECT_FALSE(fs::exists(dir / "cache.db"));
  std::ifstream in(bad);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "plain text, not a cache");
}

}  // namespace
}  // namespace azd
