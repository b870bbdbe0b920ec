// Full discovery with a cache file that the process-wide cache refuses to
// open. Only the first opening of a process reports its error, so this test
// has its process to itself.
#include <gtest/gtest.h>

#include "discovery_test_support.h"

namespace azd {
namespace {

using test_support::LogCapture;
using test_support::LogLine;
using test_support::SimulatedAzure;

// Tables without their uniqueness constraints: the opening refuses the file,
// yet every store into it succeeds, so nothing but the opening tells.
TEST(ScanCacheOpening, RefusedCacheFileIsAnErrorLine) {
  SimulatedAzure azure(sim::Generate(1, 2));
  const std::string cachePath = (test_support::MakeTempDir("unfit-cache") / "cache.db").string();
  test_support::ExecOnCache(cachePath,
                            "CREATE TABLE Discovery (Id TEXT NOT NULL, Label TEXT NOT NULL, Region TEXT NOT NULL, "
                            "Spare TEXT NOT NULL, Date TEXT NOT NULL);"
                            "CREATE TABLE Instances (VmId TEXT NOT NULL, ResGrp TEXT NOT NULL, VmName TEXT NOT NULL, "
                            "Label TEXT NOT NULL)");
  AzureDiscovery discovery(azure.CredentialsFile("unfit"), cachePath);

  LogCapture log(LogLevel::Info);
  ScanResult result = discovery.Scan("unfit");
  EXPECT_TRUE(result.error.ok());
  EXPECT_EQ(result.instances.size(), 2u);
  const std::vector<LogLine> expected = {
      {"error", "Azure Full Discovery for 'unfit' failed opening the instance cache with error: cache file " +
                    cachePath + ": table Discovery has no uniqueness constraint on (Id, Label)"}};
  EXPECT_EQ(log.Lines(), expected);
}

}  // namespace
}  // namespace azd
