/*
 * Checks how plugin settings are looked up by name, read as integers, selected by name prefix and
 * handed to a credential set. The last step, FillCredentialsFromSettings, takes its inputs from
 * two process-wide holders, hostServices and pluginStore. Tests that need them use a fixture that
 * fills both before each test and empties them afterwards. A fake host supplies the name stems,
 * and a recording credential set keeps what it was given.
 */
#include "records/plugin_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace azd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Key;

// Settings is keyed by name, so a name given twice keeps its last value.
PluginStore storeWith(std::initializer_list<std::pair<std::string, std::string>> values) {
  PluginStore store;
  store.PluginName = "Nimbrel";
  for (const auto& [name, value] : values) store.Settings[name] = NewStoreSetting(name, value, false);
  return store;
}

TEST(GetIntWithDefault, ValueOrDefaultTable) {
  struct Case {
    std::string value;
    int64_t expected;
  };
  // The expected 500 is the default passed below, so it marks each text that is refused. The
  // largest int64_t is still accepted and one more is not. Zero is accepted only as "0": "00" and
  // "-0" fall back to the default.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"9223372036854775807", 9223372036854775807},
      {"00", 500},
      {"-0", 500},
      {"-5", 500},
      {" 7", 500},
      {"7 ", 500},
      {"7\n", 500},
      {"abc", 500},
      {"7a", 500},
      {"+", 500},
      {"-", 500},
      {"", 500},
      {"9223372036854775808", 500},
      {"99999999999999999999999", 500},
      {"0x10", 500},
      {"1e3", 500},
  };
  for (const auto& c : cases) {
    const PluginStore store = storeWith({{"_Nimbrel_Discovery_Max", c.value}});
    EXPECT_EQ(store.GetIntWithDefault("_Nimbrel_Discovery_Max", "500", false), c.expected) << '"' << c.value << '"';
  }
}

TEST(GetIntWithDefault, MissingSettingGivesDefaultWhateverNoLog) {
  // The store does hold a 7 under another name, so a loose match would show up as 7 instead of
  // 500.
  const PluginStore store = storeWith({{"_Nimbrel_Discovery_Other", "7"}});
  EXPECT_EQ(store.GetIntWithDefault("_Nimbrel_Discovery_Max", "500", false), 500);
  EXPECT_EQ(store.GetIntWithDefault("_Nimbrel_Discovery_Max", "500", true), 500);
  // Names compare exactly.
  EXPECT_EQ(store.GetIntWithDefault("_nimbrel_discovery_other", "500", false), 500);
  // The default text itself is read as a number; "0" as default is 0.
  EXPECT_EQ(store.GetIntWithDefault("_Nimbrel_Discovery_Max", "0", false), 0);
}

// A stored "-5" is refused in the table above, but a default of "-3" is used as it is. A default
// that is not a number gives 0.
TEST(GetIntWithDefault, DefaultIsReadWithoutTheLowerBound) {
  const PluginStore store = storeWith({{"n", "abc"}});
  EXPECT_EQ(store.GetIntWithDefault("n", "-3", false), -3);
  EXPECT_EQ(store.GetIntWithDefault("n", "not a number", false), 0);
}

TEST(MakePluginStoreSettingName, JoinsWithUnderscores) {
  PluginStore store;
  store.PluginName = "Nimbrel";
  EXPECT_EQ(store.MakePluginStoreSettingName("Discovery", "MaxConcurrentRoutinesForScans"),
            "_Nimbrel_Discovery_MaxConcurrentRoutinesForScans");
  // Empty parts keep their separators, hence the two underscores at the end.
  EXPECT_EQ(store.MakePluginStoreSettingName("", ""), "_Nimbrel__");
}

TEST(GetCredentials, KeepsOnlyNamesWithOneOfThePrefixes) {
  const PluginStore store = storeWith({
      {"_Nimbrel_Credentials_TenantID_prod", "t"},
      {"_Nimbrel_Environment_prod", "e"},
      {"_Nimbrel_Credentials_tenantid_prod", "case differs"},
      {"x_Nimbrel_Credentials_TenantID_prod", "prefix not at start"},
      {"_Nimbrel_Credentials_TenantID", "shorter than the prefix"},
  });
  // Prefixes match from the first character and in exact case. A name shorter than the prefix does
  // not match, although the prefix begins with it.
  const StoreSettings got =
      store.GetCredentials({"_Nimbrel_Credentials_TenantID_prod", "_Nimbrel_Environment_prod"});
  EXPECT_THAT(got, ElementsAre(Key("_Nimbrel_Credentials_TenantID_prod"), Key("_Nimbrel_Environment_prod")));
  EXPECT_EQ(got.at("_Nimbrel_Credentials_TenantID_prod").Value, "t");
  // The selection is a separate set; the store keeps its five settings.
  EXPECT_EQ(store.Settings.size(), 5u);
  EXPECT_THAT(store.GetCredentials({}), IsEmpty());
}

class FakeHost : public HostServices {
 public:
  std::vector<std::string> GetCredentialSettingPrefixes() override {
    // These stems carry no label. With the label "prod" the first one selects names that start
    // with _Nimbrel_Credentials_TenantID_prod.
    return {"_Nimbrel_Credentials_TenantID", "_Nimbrel_Credentials_ClientSecret", "_Nimbrel_Environment"};
  }
  std::string GetPluginID() override { return "plugin-1"; }
};

class RecordingCredentials : public Credentials {
 public:
  Status FillCredentials(const StoreSettings& settings) override {
    received = settings;
    // Copied during the call, this shows whether the label was set before the settings arrived;
    // label alone, read afterwards, could not tell.
    labelAtFill = label;
    return answer;
  }
  std::string GetLabel() const override { return label; }
  void SetLabel(const std::string& l) override { label = l; }

  std::string label;
  std::string labelAtFill;
  StoreSettings received;
  Status answer;
};

class FillFromSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    hostServices.Store(std::make_shared<FakeHost>());
    // For the label "prod" three of these seven are selected. The others fail on the label, the
    // plugin name, or a stem that FakeHost does not list.
    pluginStore.Store(std::make_shared<PluginStore>(storeWith({
        {"_Nimbrel_Credentials_TenantID_prod", "tenant"},
        {"_Nimbrel_Credentials_ClientSecret_production", "secret of production"},
        {"_Nimbrel_Environment_prod", "AzureChinaCloud"},
        {"_Nimbrel_Credentials_TenantID_test", "other label"},
        {"_Other_Credentials_TenantID_prod", "other plugin"},
        {"_Nimbrel_Credentials_Username_prod", "stem not offered by the host"},
        {"_Nimbrel_Discovery_MaxConcurrentRoutinesForScans", "5"},
    })));
  }
  void TearDown() override {
    // Both holders outlive the test. FillFromSettingsWithoutHost asserts that they are empty, so
    // leaving them filled would make it depend on the order of the tests.
    hostServices.Store(nullptr);
    pluginStore.Store(nullptr);
  }
};

TEST_F(FillFromSettings, SetsLabelThenPassesSettingsOfTheLabelByPrefix) {
  RecordingCredentials credentials;
  EXPECT_TRUE(FillCredentialsFromSettings(credentials, "prod").ok());
  EXPECT_EQ(credentials.GetLabel(), "prod");
  EXPECT_EQ(credentials.labelAtFill, "prod");
  // "prod" is a prefix of "production", so that setting comes along too.
  EXPECT_THAT(credentials.received, ElementsAre(Key("_Nimbrel_Credentials_ClientSecret_production"),
                                                Key("_Nimbrel_Credentials_TenantID_prod"),
                                                Key("_Nimbrel_Environment_prod")));
}

TEST_F(FillFromSettings, GivesTheErrorOfFillCredentials) {
  RecordingCredentials credentials;
  credentials.answer = Error("incomplete credential set");
  // No setting has the label "none", yet FillCredentials is still called, with an empty set, and
  // its error comes back unchanged.
  const Status status = FillCredentialsFromSettings(credentials, "none");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "incomplete credential set");
  EXPECT_THAT(credentials.received, IsEmpty());
}

TEST(FillFromSettingsWithoutHost, PassesNoSettings) {
  ASSERT_FALSE(hostServices.Load());
  ASSERT_FALSE(pluginStore.Load());
  RecordingCredentials credentials;
  // The leftover entry makes the final check meaningful: received ends up empty only if
  // FillCredentials was called and replaced it.
  credentials.received["stale"] = NewStoreSetting("stale", "x", false);
  EXPECT_TRUE(FillCredentialsFromSettings(credentials, "prod").ok());
  EXPECT_EQ(credentials.GetLabel(), "prod");
  EXPECT_THAT(credentials.received, IsEmpty());
}

}  // namespace
}  // namespace azd
