// The Azure credential set: filling it from host settings, from the JSON
// credentials file, and handing it to the sign-in through the environment.
#include "azure-plugin/settings/azure_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "log/log.h"
#include "log/perf_log.h"
#include "records/plugin_store.h"
#include "tests/support/environment.h"

namespace azd {
namespace {

using ::testing::HasSubstr;

// Compared by equality in the table test and in the host store test, so a change to the wording
// breaks both. The same text is expected whichever setting is absent, also when only half of a
// user and password pair is given.
constexpr char kIncomplete[] =
    "Missing settings for Azure credentials: TenantID, ClientID, ClientSecret and SubscriptionID must be defined";

// Builds the setting names the way the tests expect FillCredentials to look them up, as stem,
// underscore and label. The stem "_Nimbrel_Environment" with label "prod" gives
// "_Nimbrel_Environment_prod". An empty map gives empty settings, which the "nothing" case relies
// on.
StoreSettings Settings(const std::string& label, const std::map<std::string, std::string>& values) {
  StoreSettings settings;
  for (const auto& [stem, value] : values) {
    const std::string name = stem + "_" + label;
    settings[name] = StoreSetting{name, value, 0, false};
  }
  return settings;
}

// Runs one fresh credential set per row. A row is complete when tenant, client and subscription
// exist together with either a secret or both user and password. Existence is what counts: the
// "empty secret" row passes although its value is "".
TEST(FillCredentials, CompleteWhenTheSettingsExistWhateverTheirValues) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    bool complete;
  };
  const std::string tenant = "_Nimbrel_Credentials_TenantID", client = "_Nimbrel_Credentials_ClientID",
                    secret = "_Nimbrel_Credentials_ClientSecret", user = "_Nimbrel_Credentials_Username",
                    password = "_Nimbrel_Credentials_Password", subscription = "_Nimbrel_Credentials_SubscriptionID";
  const std::vector<Case> cases = {
      {"secret", {{tenant, "t"}, {client, "c"}, {secret, "s"}, {subscription, "sub"}}, true},
      {"empty secret", {{tenant, "t"}, {client, "c"}, {secret, ""}, {subscription, "sub"}}, true},
      {"user and password", {{tenant, "t"}, {client, "c"}, {user, "u"}, {password, "p"}, {subscription, "sub"}}, true},
      {"user without password", {{tenant, "t"}, {client, "c"}, {user, "u"}, {subscription, "sub"}}, false},
      {"password without user", {{tenant, "t"}, {client, "c"}, {password, "p"}, {subscription, "sub"}}, false},
      {"no tenant", {{client, "c"}, {secret, "s"}, {subscription, "sub"}}, false},
      {"no client", {{tenant, "t"}, {secret, "s"}, {subscription, "sub"}}, false},
      {"no subscription", {{tenant, "t"}, {client, "c"}, {secret, "s"}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AzureCredentials credentials;
    credentials.SetLabel("prod");
    // Filled in beforehand because no row carries an Environment setting; a fill that reset absent
    // fields would wipe this value.
    credentials.Environment = "kept";
    const Status status = credentials.FillCredentials(Settings("prod", c.settings));
    if (!c.complete) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, kIncomplete);
      // Rows such as "no client" do supply the tenant "t", so an empty field here shows that the
      // settings are checked as a whole before the first one is copied.
      EXPECT_EQ(credentials.TenantID, "") << "nothing is stored";
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(credentials.TenantID, "t");
    EXPECT_EQ(credentials.ClientID, "c");
    EXPECT_EQ(credentials.SubscriptionID, "sub");
    EXPECT_EQ(credentials.Environment, "kept") << "no Environment setting leaves the field alone";
    EXPECT_EQ(credentials.GetLabel(), "prod");
  }
}

// User and password make this set complete without a secret. The only secret present belongs to
// the label "production", so an empty ClientSecret shows that the name was matched in full and not
// by its beginning.
TEST(FillCredentials, ReadsOnlyTheNamesOfItsLabelAndTheEnvironmentSetting) {
  AzureCredentials credentials;
  credentials.SetLabel("prod");
  StoreSettings settings = Settings("prod", {{"_Nimbrel_Credentials_TenantID", "t"},
                                             {"_Nimbrel_Credentials_ClientID", "c"},
                                             {"_Nimbrel_Credentials_Username", "u"},
                                             {"_Nimbrel_Credentials_Password", "p"},
                                             {"_Nimbrel_Credentials_SubscriptionID", "s"},
                                             {"_Nimbrel_Environment", "AzureChinaCloud"}});
  // Settings of another label, even one that starts with this label, are not read.
  for (const auto& [name, setting] : Settings("production", {{"_Nimbrel_Credentials_ClientSecret", "other"}})) {
    settings[name] = setting;
  }
  const auto savedPerf = perfLogEnabled.load();
  // With the performance log off, the Environment check below also shows that storing the value
  // does not depend on logging it.
  perfLogEnabled = false;
  ASSERT_TRUE(credentials.FillCredentials(settings).ok());
  perfLogEnabled = savedPerf;
  EXPECT_EQ(credentials.ClientSecret, "");
  EXPECT_EQ(credentials.Username, "u");
  EXPECT_EQ(credentials.Password, "p");
  EXPECT_EQ(credentials.Environment, "AzureChinaCloud");
}

TEST(FillCredentials, EnvironmentLineGoesThroughThePerformanceLog) {
  // The process id keeps test processes that run at the same time from sharing one log file.
  const auto path = std::filesystem::temp_directory_path() / ("azd-settings-log-" + std::to_string(::getpid()));
  // A file left by an earlier process with the same id could otherwise supply the text searched
  // for below.
  std::filesystem::remove(path);
  ASSERT_TRUE(SetLogOutputFile(path.string()).ok());
  const auto savedPerf = perfLogEnabled.load();
  perfLogEnabled = true;
  AzureCredentials credentials;
  credentials.SetLabel("l");
  const auto status = credentials.FillCredentials(Settings("l", {{"_Nimbrel_Credentials_TenantID", "t"},
                                                                  {"_Nimbrel_Credentials_ClientID", "c"},
                                                                  {"_Nimbrel_Credentials_ClientSecret", "hidden-value"},
                                                                  {"_Nimbrel_Credentials_SubscriptionID", "s"},
                                                                  {"_Nimbrel_Environment", "AzureUSGovernmentCloud"}}));
  // The flag and the log output outlive this test, so both are put back before the first assertion
  // that could leave it early.
  perfLogEnabled = savedPerf;
  SetLogOutputFd(2);
  ASSERT_TRUE(status.ok());
  std::string text;
  {
    // Closed before the removal: Windows removes no open file.
    std::ifstream in(path);
    // Stream buffer iterators copy each character, whitespace included, so the log line can be
    // matched exactly as written.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(path);
  EXPECT_THAT(text, HasSubstr("level=info msg=\"PerfLog - Environment set to 'AzureUSGovernmentCloud'\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hidden-value")));
}

// Sets variables for one test and puts the old values back.
class Environment {
 public:
  // Runs also when a failed ASSERT leaves the test early. An empty optional means the variable did
  // not exist before, so it is removed rather than set to "". The void casts give both branches
  // the same type and drop the results.
  ~Environment() {
    for (const auto& [name, old] : saved_) old ? (void)::setenv(name.c_str(), old->c_str(), 1) : (void)::unsetenv(name.c_str());
  }
  // A null value removes the variable. Only names that passed through here are put back, so a test
  // must name a variable before the code under test changes it.
  void Set(const std::string& name, const char* value) {
    // Only the first call for a name saves. After Set(name, nullptr) and then Set(name, "x"), the
    // destructor still restores the value from before both calls.
    if (!saved_.contains(name)) saved_[name] = azd::testing::GetEnv(name.c_str());
    value ? (void)::setenv(name.c_str(), value, 1) : (void)::unsetenv(name.c_str());
  }
  // Keeps an unset variable (nullopt) apart from one set to the empty string, a difference the
  // tests below depend on.
  static std::optional<std::string> Get(const char* name) { return azd::testing::GetEnv(name); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SetEnvironment, SecretOrUserAndPasswordAndAlwaysTenantClientAndCloud) {
  Environment env;
  for (const char* name : {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_USERNAME",
                           "AZURE_PASSWORD", "AZURE_ENVIRONMENT"}) {
    // A known starting value tells the three outcomes apart: "before" means untouched or restored,
    // "" means written as empty, anything else is the set's own value.
    env.Set(name, "before");
  }
  // Has a secret as well as user and password, to show that the secret wins and the pair is not
  // written.
  AzureCredentials withSecret;
  withSecret.ClientSecret = "s";
  withSecret.Username = "u";
  withSecret.Password = "p";
  withSecret.Environment = "AzureChinaCloud";
  ASSERT_TRUE(withSecret.SetEnvironment().ok());
  EXPECT_EQ(Environment::Get("AZURE_TENANT_ID"), "") << "set even when empty";
  EXPECT_EQ(Environment::Get("AZURE_CLIENT_ID"), "");
  EXPECT_EQ(Environment::Get("AZURE_CLIENT_SECRET"), "s");
  EXPECT_EQ(Environment::Get("AZURE_USERNAME"), "before") << "not touched when a secret is given";
  EXPECT_EQ(Environment::Get("AZURE_PASSWORD"), "before");
  EXPECT_EQ(Environment::Get("AZURE_ENVIRONMENT"), "AzureChinaCloud");

  // Has no secret and no password, so the user branch is taken: the password is written as "", and
  // the empty Environment replaces the "AzureChinaCloud" of the first set.
  AzureCredentials withUser;
  withUser.TenantID = "t";
  withUser.ClientID = "c";
  withUser.Username = "u";
  ASSERT_TRUE(withUser.SetEnvironment().ok());
  EXPECT_EQ(Environment::Get("AZURE_TENANT_ID"), "t");
  EXPECT_EQ(Environment::Get("AZURE_CLIENT_ID"), "c");
  EXPECT_EQ(Environment::Get("AZURE_CLIENT_SECRET"), "before") << "the earlier set's secret gives way to the parent's";
  EXPECT_EQ(Environment::Get("AZURE_USERNAME"), "u");
  EXPECT_EQ(Environment::Get("AZURE_PASSWORD"), "");
  EXPECT_EQ(Environment::Get("AZURE_ENVIRONMENT"), "");
}

// What one set wrote never reaches the next set's sign-in; what the process
// was started with, or what someone else wrote since, stays.
TEST(SetEnvironment, RemovesOnlyWhatAnEarlierSetWrote) {
  Environment env;
  for (const char* name : {"AZURE_CLIENT_SECRET", "AZURE_USERNAME", "AZURE_PASSWORD"}) env.Set(name, nullptr);
  // Second Set for this name: it gives the sets a value to override, while the destructor still
  // restores the one saved by the loop above.
  env.Set("AZURE_USERNAME", "inherited-user");
  AzureCredentials secret;
  secret.ClientSecret = "secret-of-a";
  AzureCredentials user;
  user.Username = "user-of-b";
  user.Password = "password-of-b";

  // The two calls go through different objects, yet the second undoes the first, so the record of
  // what was written is not held in one credential set. The secret was unset before and is removed
  // again; the user name replaces "inherited-user", which is remembered.
  ASSERT_TRUE(secret.SetEnvironment().ok());
  ASSERT_TRUE(user.SetEnvironment().ok());
  EXPECT_EQ(Environment::Get("AZURE_CLIENT_SECRET"), std::nullopt) << "written by the earlier set: removed";
  EXPECT_EQ(Environment::Get("AZURE_USERNAME"), "user-of-b");

  ASSERT_TRUE(secret.SetEnvironment().ok());
  EXPECT_EQ(Environment::Get("AZURE_USERNAME"), "inherited-user") << "the value from before the sets, back";
  EXPECT_EQ(Environment::Get("AZURE_PASSWORD"), std::nullopt);

  // Changed by someone else after a set wrote it: no longer the set's to remove.
  ASSERT_TRUE(user.SetEnvironment().ok());
  // The variable now differs from the "password-of-b" that the set wrote, which marks it as
  // foreign. The user name still holds the written value, so the next call restores that one
  // alone.
  env.Set("AZURE_PASSWORD", "host-password");
  ASSERT_TRUE(secret.SetEnvironment().ok());
  EXPECT_EQ(Environment::Get("AZURE_PASSWORD"), "host-password");
  EXPECT_EQ(Environment::Get("AZURE_USERNAME"), "inherited-user");
}

TEST(CredentialsFile, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  const auto path = std::filesystem::temp_directory_path() / ("azd-credentials-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << R"({"credentialslabel":"Finance","TENANTID":"t","ClientId":"c","ClientSecret":"s",
                             "Username":"u","password":"p","SubscriptionID":"sub","environment":"AzureChinaCloud",
                             "Extra":"ignored"})";
  AzureCredentials credentials;
  ASSERT_TRUE(NewCredentialsFromFile(credentials, path.string()).ok());
  EXPECT_EQ(credentials.CredentialsLabel, "Finance");
  EXPECT_EQ(credentials.TenantID, "t");
  EXPECT_EQ(credentials.ClientID, "c");
  EXPECT_EQ(credentials.ClientSecret, "s");
  EXPECT_EQ(credentials.Username, "u");
  EXPECT_EQ(credentials.Password, "p");
  EXPECT_EQ(credentials.SubscriptionID, "sub");
  EXPECT_EQ(credentials.Environment, "AzureChinaCloud");

  // Opening for output truncates the file, so nothing of the earlier JSON remains.
  std::ofstream(path) << R"({"TenantID": 7})";
  AzureCredentials bad;
  EXPECT_FALSE(NewCredentialsFromFile(bad, path.string()).ok()) << "a non-text value is an error";
  std::filesystem::remove(path);
}

// The host's settings reach FillCredentials through the plugin store: the
// label prod also takes the settings of the label production (prefix rule).
class FakeHost : public HostServices {
 public:
  std::vector<std::string> GetCredentialSettingPrefixes() override {
    // The same stems that the tests hand to Settings, without the label;
    // "_Nimbrel_Credentials_TenantID" is the beginning of "_Nimbrel_Credentials_TenantID_prod".
    return {"_Nimbrel_Credentials_TenantID", "_Nimbrel_Credentials_ClientID", "_Nimbrel_Credentials_ClientSecret",
            "_Nimbrel_Credentials_Username", "_Nimbrel_Credentials_Password", "_Nimbrel_Credentials_SubscriptionID",
            "_Nimbrel_Environment"};
  }
  std::string GetPluginID() override { return "test"; }
};

TEST(FillCredentialsFromSettings, FillsTheAzureCredentialSetFromTheHostStore) {
  // The host and the store are shared beyond this test, so the current ones are kept to be put
  // back.
  auto savedHost = hostServices.Load();
  auto savedStore = pluginStore.Load();
  hostServices.Store(std::make_shared<FakeHost>());
  auto store = std::make_shared<PluginStore>();
  store->PluginName = "Nimbrel";
  store->Settings = Settings("prod", {{"_Nimbrel_Credentials_TenantID", "t"},
                                      {"_Nimbrel_Credentials_ClientID", "c"},
                                      {"_Nimbrel_Credentials_ClientSecret", "s"},
                                      {"_Nimbrel_Credentials_SubscriptionID", "sub"}});
  pluginStore.Store(store);
  AzureCredentials credentials;
  const Status status = FillCredentialsFromSettings(credentials, "prod");
  AzureCredentials other;
  // The store holds settings for "prod" only, so this label finds none and must end in the
  // incomplete error.
  const Status missing = FillCredentialsFromSettings(other, "test");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // fake host in place for later tests.
  hostServices.Store(savedHost);
  pluginStore.Store(savedStore);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(credentials.GetLabel(), "prod");
  EXPECT_EQ(credentials.ClientSecret, "s");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, kIncomplete);
}

}  // namespace
}  // namespace azd
