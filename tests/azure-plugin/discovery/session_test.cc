// The Azure session against the simulator: each credential kind from the
// credentials file or the environment, the five clients, sign-in failures,
// retries, throttling with pacing, the -p proxy, and no secret in any log line.
#include "azure-plugin/discovery/session.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <thread>

#include "azure-plugin/arm/credentials.h"
#include "azure-plugin/arm/default_transport.h"
#include "azure-plugin/settings/azure_credentials.h"
#include "cli/http_proxy.h"
#include "log/log.h"
#include "log/perf_log.h"
#include "os/os_services.h"
#include "records/json_files.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/azure-plugin/arm/test_proxy.h"
#include "tests/azure-plugin/discovery/discovery_test_support.h"
#include "tools/azure-sim/simulator.h"

namespace azd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using arm::testing::ClearAzureEnvironment;
using arm::testing::EnvironmentGuard;
using arm::testing::LogCapture;
using sim::Operation;

constexpr char kTenant[] = "7a3c1f0e-5b2d-4e8a-9c61-2f4d8b0e1a93";
constexpr char kSubscription[] = "3f2b8c1d-6e4a-4b9f-8d27-5c1e0a9b7f42";
constexpr char kClient[] = "5d9e2b71-8c4a-4f36-a0d2-1e7b9c3f5a68";
constexpr char kSecret[] = "sim-demo-secret";
constexpr char kUser[] = "demo.user@contoso.example";
constexpr char kPassword[] = "sim-demo-password";
// A secret of the demo principal that only the parent environment holds.
constexpr char kParentSecret[] = "parent-environment-secret";

std::string WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scenario = sim::LoadScenario(std::string(std::getenv("AZD_SOURCE_DIR")) + "/tools/azure-sim/scenarios/demo.json");
    ASSERT_TRUE(scenario.has_value()) << scenario.error().message;
    scenario_ = *scenario;
    certificate_ = sim::MakeTestCertificate("session test");
    scenario_.credentials.push_back({.tenant = kTenant, .clientId = "cert-client", .certificatePem = certificate_.certificatePem});
    scenario_.credentials.push_back({.tenant = kTenant, .clientId = kClient, .clientSecret = kParentSecret});
    simulator_ = std::make_unique<sim::Simulator>(scenario_);
    ASSERT_TRUE(simulator_->Start().has_value());
    test_support::UseSimulator(env_, *simulator_);
    dir_ = std::filesystem::temp_directory_path() / ("azd-session-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string CredentialsFile(const nlohmann::json& document) {
    return WriteFile(dir_ / ("credentials-" + std::to_string(files_++) + ".json"), document.dump());
  }
  nlohmann::json SecretCredentials(const std::string& secret = kSecret) {
    return {{"CredentialsLabel", "prod"}, {"TenantID", kTenant}, {"ClientID", kClient},
            {"ClientSecret", secret},     {"SubscriptionID", kSubscription}};
  }
  uint64_t Requests(Operation op) { return simulator_->Counters()[op].requests; }

  // The first page of resource groups read with -p set to proxyUrl; the
  // process's proxy setting is put back afterwards.
  Result<arm::ListPageLayout::Value> FirstPageThroughProxy(const std::string& proxyUrl) {
    const auto saved = cliProxyConfiguration;
    if (Status set = CLIInitProxy(proxyUrl, ""); !set.ok()) return std::unexpected(set.error());
    AzureDiscovery discovery(CredentialsFile(SecretCredentials()), "");
    auto session = discovery.createSession("prod");
    auto page = session ? session->resourceClient.NewListPager().NextPage()
                        : Result<arm::ListPageLayout::Value>(std::unexpected(session.error()));
    cliProxyConfiguration = saved;
    return page;
  }

  // Reads every operation once, all pages; gives the number of records seen.
  static Result<size_t> ReadEverything(const azureSession& session) {
    size_t records = 0;
    auto drain = [&](arm::ListPager pager) -> Status {
      while (pager.More()) {
        auto page = pager.NextPage([&](nlohmann::json&) { ++records; });
        if (!page) return page.error();
      }
      return std::nullopt;
    };
    if (Status e = drain(session.resourceClient.NewListPager()); !e.ok()) return std::unexpected(e.error());
    if (Status e = drain(session.vmClient.NewListPager("rg-web")); !e.ok()) return std::unexpected(e.error());
    if (Status e = drain(session.ifaceClient.NewListAllPager()); !e.ok()) return std::unexpected(e.error());
    if (Status e = drain(session.vnetClient.NewListAllPager()); !e.ok()) return std::unexpected(e.error());
    if (Status e = drain(session.publicIPClient.NewListAllPager()); !e.ok()) return std::unexpected(e.error());
    auto vm = session.vmClient.Get("rg-web", "web-01");
    if (!vm) return std::unexpected(vm.error());
    auto view = session.vmClient.InstanceView("RG-WEB", "WEB-01");
    if (!view) return std::unexpected(view.error());
    return records;
  }

  sim::Scenario scenario_;
  sim::TestCertificate certificate_;
  std::unique_ptr<sim::Simulator> simulator_;
  EnvironmentGuard env_;
  std::filesystem::path dir_;
  int files_ = 0;
};

TEST_F(SessionTest, ClientSecretSessionServesAllSevenOperationsWithOneSignIn) {
  AzureDiscovery discovery(CredentialsFile(SecretCredentials()), "cache.db");
  auto session = discovery.createSession("prod");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(discovery.CredentialsLabel(), "prod");

  auto records = ReadEverything(*session);
  ASSERT_TRUE(records.has_value()) << records.error().message;
  const auto& subscription = scenario_.subscriptions[0];
  EXPECT_EQ(*records, subscription.resourceGroups.size() + subscription.resourceGroups[0].virtualMachines.size() +
                          subscription.networkInterfaces.size() + subscription.virtualNetworks.size() +
                          subscription.publicIPAddresses.size());
  // Pages of 2 groups, 3 VMs, 5 NICs, 2 VNets and 3 public IPs.
  auto pages = [](size_t n, size_t size) { return std::max<size_t>(1, (n + size - 1) / size); };
  EXPECT_EQ(Requests(Operation::ListResourceGroups), pages(subscription.resourceGroups.size(), 2));
  EXPECT_EQ(Requests(Operation::ListVirtualMachines), pages(subscription.resourceGroups[0].virtualMachines.size(), 3));
  EXPECT_EQ(Requests(Operation::ListNetworkInterfaces), pages(subscription.networkInterfaces.size(), 5));
  EXPECT_EQ(Requests(Operation::ListVirtualNetworks), pages(subscription.virtualNetworks.size(), 2));
  EXPECT_EQ(Requests(Operation::ListPublicIPAddresses), pages(subscription.publicIPAddresses.size(), 3));
  EXPECT_EQ(Requests(Operation::GetVirtualMachine), 1u);
  EXPECT_EQ(Requests(Operation::GetInstanceView), 1u);
  EXPECT_EQ(Requests(Operation::Token), 1u);
  EXPECT_EQ(simulator_->Totals().failed, 0u);

  // A second session of the same credential set signs in from the cache.
  auto again = discovery.createSession("prod");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->resourceClient.NewListPager().NextPage().has_value());
  EXPECT_EQ(Requests(Operation::Token), 1u);
}

TEST_F(SessionTest, UserNameAndPasswordSession) {
  AzureDiscovery discovery(CredentialsFile({{"TenantID", kTenant}, {"ClientID", kClient}, {"Username", kUser},
                                            {"Password", kPassword}, {"SubscriptionID", kSubscription}}),
                           "");
  auto session = discovery.createSession("");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  auto records = ReadEverything(*session);
  ASSERT_TRUE(records.has_value()) << records.error().message;
}

TEST_F(SessionTest, EarlierClientSecretInTheEnvironmentWinsOverUserNameAndPassword) {
  env_.Set("AZURE_CLIENT_SECRET", kParentSecret);
  AzureDiscovery user(CredentialsFile({{"TenantID", kTenant}, {"ClientID", kClient}, {"Username", "nobody"},
                                       {"Password", "not-the-password"}, {"SubscriptionID", kSubscription}}),
                      "");
  auto session = user.createSession("");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_TRUE(session->resourceClient.NewListPager().NextPage().has_value());

  // Also after a set with a secret of its own: the parent's secret is back.
  AzureDiscovery secret(CredentialsFile(SecretCredentials()), "");
  ASSERT_TRUE(secret.createSession("prod").has_value());
  EXPECT_EQ(testing::GetEnv("AZURE_CLIENT_SECRET"), kSecret);
  session = user.createSession("");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(testing::GetEnv("AZURE_CLIENT_SECRET"), kParentSecret);
  EXPECT_TRUE(session->resourceClient.NewListPager().NextPage().has_value());
}

// A plugin host may discover with several credential sets in one process:
// each signs in with its own set only, whatever kind and cloud came before.
TEST_F(SessionTest, CredentialSetsOfOtherKindsAndCloudsInOneProcessEachSignInWithTheirOwn) {
  AzureDiscovery secret(CredentialsFile({{"CredentialsLabel", "a"}, {"TenantID", kTenant}, {"ClientID", kClient},
                                         {"ClientSecret", kSecret}, {"SubscriptionID", kSubscription}}),
                        "");
  AzureDiscovery user(CredentialsFile({{"CredentialsLabel", "b"}, {"TenantID", kTenant}, {"ClientID", kClient},
                                       {"Username", kUser}, {"Password", kPassword},
                                       {"SubscriptionID", kSubscription}, {"Environment", "AzureUSGovernmentCloud"}}),
                      "");
  struct Step {
    AzureDiscovery* discovery;
    std::string label;
    std::string kind;
    std::map<std::string, std::optional<std::string>> variables;
  };
  const std::vector<Step> steps = {
      {&secret, "a", "client secret",
       {{"AZURE_CLIENT_SECRET", kSecret}, {"AZURE_USERNAME", std::nullopt}, {"AZURE_PASSWORD", std::nullopt},
        {"AZURE_ENVIRONMENT", ""}}},
      {&user, "b", "user name and password",
       {{"AZURE_CLIENT_SECRET", std::nullopt}, {"AZURE_USERNAME", kUser}, {"AZURE_PASSWORD", kPassword},
        {"AZURE_ENVIRONMENT", "AzureUSGovernmentCloud"}}},
      {&secret, "a", "client secret",
       {{"AZURE_CLIENT_SECRET", kSecret}, {"AZURE_USERNAME", std::nullopt}, {"AZURE_PASSWORD", std::nullopt},
        {"AZURE_ENVIRONMENT", ""}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label + " signs in with a " + step.kind);
    LogCapture log(LogLevel::Debug);
    auto session = step.discovery->createSession(step.label);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    for (const auto& [name, value] : step.variables) EXPECT_EQ(testing::GetEnv(name.c_str()), value) << name;
    EXPECT_THAT(log.Text(), HasSubstr("with a " + step.kind));
    auto page = session->resourceClient.NewListPager().NextPage();
    EXPECT_TRUE(page.has_value()) << page.error().message;
  }
}

// A PKCS#12 file of the simulator's test certificate and key.
std::string Pkcs12(const sim::TestCertificate& certificate, const std::string& password) {
  BIO* certBio = BIO_new_mem_buf(certificate.certificatePem.data(), static_cast<int>(certificate.certificatePem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO* keyBio = BIO_new_mem_buf(certificate.privateKeyPem.data(), static_cast<int>(certificate.privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  PKCS12* p12 = PKCS12_create(password.c_str(), "test", key, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  PKCS12_free(p12);
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(keyBio);
  BIO_free(certBio);
  return bytes;
}

TEST_F(SessionTest, ClientCertificateFromPemAndFromPkcs12) {
  AzureDiscovery discovery(CredentialsFile({{"TenantID", kTenant}, {"ClientID", "cert-client"},
                                            {"SubscriptionID", kSubscription}}),
                           "");
  struct Case {
    const char* name;
    std::string file;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"PEM, key first", WriteFile(dir_ / "a.pem", certificate_.privateKeyPem + certificate_.certificatePem), ""},
      {"PEM, certificate first", WriteFile(dir_ / "b.pem", certificate_.certificatePem + certificate_.privateKeyPem), ""},
      {"PKCS#12", WriteFile(dir_ / "c.pfx", Pkcs12(certificate_, "pfx-pass-1")), "pfx-pass-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("AZURE_CLIENT_CERTIFICATE_PATH", c.file);
    env_.Set("AZURE_CLIENT_CERTIFICATE_PASSWORD", c.password);
    auto session = discovery.createSession("");
    ASSERT_TRUE(session.has_value()) << session.error().message;
    auto page = session->resourceClient.NewListPager().NextPage();
    EXPECT_TRUE(page.has_value()) << page.error().message;
  }
  // The same certificate gives the same cached token: one sign-in in all.
  EXPECT_EQ(Requests(Operation::Token), 1u);

  env_.Set("AZURE_CLIENT_CERTIFICATE_PATH", cases[2].file);
  env_.Set("AZURE_CLIENT_CERTIFICATE_PASSWORD", "wrong-pfx-password");
  auto refused = discovery.createSession("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr(cases[2].file));
  EXPECT_THAT(refused.error().message, Not(HasSubstr("wrong-pfx-password")));

  env_.Set("AZURE_CLIENT_CERTIFICATE_PATH", (dir_ / "missing.pem").string());
  refused = discovery.createSession("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("missing.pem"));
}

TEST_F(SessionTest, WrongSecretFailsTheFirstRequestWithTheAuthoritysErrorAndIsNotRetried) {
  AzureDiscovery discovery(CredentialsFile(SecretCredentials("not-the-secret")), "");
  auto session = discovery.createSession("prod");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  auto page = session->resourceClient.NewListPager().NextPage();
  ASSERT_FALSE(page.has_value());
  EXPECT_THAT(page.error().message,
              HasSubstr("list resource groups: sign-in to tenant '7a3c1f0e-5b2d-4e8a-9c61-2f4d8b0e1a93' with a client "
                        "secret: status 401 (invalid_client): AADSTS7000215"));
  EXPECT_THAT(page.error().message, Not(HasSubstr("not-the-secret")));
  EXPECT_EQ(Requests(Operation::Token), 1u);
  EXPECT_EQ(Requests(Operation::ListResourceGroups), 0u);
}

TEST_F(SessionTest, FailuresReleaseTheLockAndReportTheirErrors) {
  struct Case {
    const char* name;
    std::string file;  // empty: host settings
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no host settings", "",
       "Missing settings for Azure credentials: TenantID, ClientID, ClientSecret and SubscriptionID must be defined"},
      {"no tenant", CredentialsFile({{"ClientID", kClient}, {"ClientSecret", kSecret}}),
       "missing environment variable AZURE_TENANT_ID"},
      {"no client", CredentialsFile({{"TenantID", kTenant}, {"ClientSecret", kSecret}}),
       "missing environment variable AZURE_CLIENT_ID"},
      {"user without password", CredentialsFile({{"TenantID", kTenant}, {"ClientID", kClient}, {"Username", kUser}}),
       "no value for AZURE_PASSWORD"},
      {"nothing to sign in with", CredentialsFile({{"TenantID", kTenant}, {"ClientID", kClient}}),
       "incomplete environment variable configuration. Only AZURE_TENANT_ID and AZURE_CLIENT_ID are set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A secret set by an earlier case would otherwise be used (it is never removed).
    env_.Unset("AZURE_CLIENT_SECRET");
    AzureDiscovery discovery(c.file, "");
    auto session = discovery.createSession("prod");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message, c.expected);
    if (discoveryLock.TryLock()) {
      discoveryLock.Unlock();
    } else {
      ADD_FAILURE() << "discoveryLock is still held";
    }
  }

  // A file that cannot be read: the loader's own error, unchanged.
  const std::string missing = (dir_ / "none.json").string();
  AzureDiscovery discovery(missing, "");
  AzureCredentials probe;
  const Status expected = NewCredentialsFromFile(probe, missing);
  ASSERT_FALSE(expected.ok());
  auto session = discovery.createSession("prod");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message, expected.error().message);
  auto label = discovery.GetCredentialSetLabelForCLI();
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error().message, expected.error().message);
}

TEST_F(SessionTest, EndpointOverrideWithPlainHttpToAnotherHostIsRefused) {
  env_.Set("AZURE_RESOURCE_MANAGER_ENDPOINT", "http://management.example.com");
  AzureDiscovery discovery(CredentialsFile(SecretCredentials()), "");
  auto session = discovery.createSession("prod");
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(session.error().message, HasSubstr("AZURE_RESOURCE_MANAGER_ENDPOINT"));
  EXPECT_THAT(session.error().message, HasSubstr("loopback"));
}

TEST_F(SessionTest, LabelForTheCommandLine) {
  AzureDiscovery none("", "");
  auto label = none.GetCredentialSetLabelForCLI();
  ASSERT_FALSE(label.has_value());
  EXPECT_EQ(label.error().message, "no filename provided");

  AzureDiscovery unlabelled(CredentialsFile({{"TenantID", kTenant}}), "");
  label = unlabelled.GetCredentialSetLabelForCLI();
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label, "");

  AzureDiscovery labelled(CredentialsFile({{"credentialslabel", "Finance"}}), "");
  label = labelled.GetCredentialSetLabelForCLI();
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label, "Finance");
  EXPECT_EQ(testing::GetEnv("AZURE_TENANT_ID"), std::nullopt) << "the label lookup sets no variable";
}

TEST_F(SessionTest, TransientFailuresAreRetriedAndClientErrorsAreNot) {
  AzureDiscovery discovery(CredentialsFile(SecretCredentials()), "");
  env_.Set("AZD_HTTP_MAX_TRIES", "3");
  auto session = discovery.createSession("prod");
  ASSERT_TRUE(session.has_value());

  simulator_->ThrottleFirst(2, 1, Operation::ListResourceGroups);
  EXPECT_TRUE(session->resourceClient.NewListPager().NextPage().has_value());
  EXPECT_EQ(Requests(Operation::ListResourceGroups), 3u);

  simulator_->FailBurst(503, 1, Operation::GetInstanceView);
  simulator_->DropConnections(1, Operation::GetInstanceView);
  EXPECT_TRUE(session->vmClient.InstanceView("rg-web", "web-02").has_value());
  EXPECT_EQ(Requests(Operation::GetInstanceView), 3u);

  simulator_->FailPage(Operation::ListVirtualMachines, 2, 500);
  auto pager = session->vmClient.NewListPager("rg-web");
  ASSERT_TRUE(pager.NextPage().has_value());
  auto failed = pager.NextPage();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Requests(Operation::ListVirtualMachines), 1u + 3u);
  EXPECT_THAT(failed.error().message, HasSubstr("list virtual machines of resource group 'rg-web': status 500"));
  EXPECT_THAT(failed.error().message, HasSubstr("(gave up after 3 tries)"));

  auto missing = session->vmClient.Get("rg-web", "no-such-vm");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("status 404 (ResourceNotFound)"));
  EXPECT_EQ(Requests(Operation::GetVirtualMachine), 1u);
}

TEST_F(SessionTest, PacingKeepsManyConcurrentReadsWithinTheBudget) {
  // A small, fast budget keeps the test short; the client mirrors it.
  simulator_->SetThrottle({.enabled = true, .bucketSize = 30, .refillPerSecond = 100});
  env_.Set("AZD_ARM_READS_CAPACITY", "30");
  env_.Set("AZD_ARM_READS_PER_SECOND", "100");
  AzureDiscovery discovery(CredentialsFile(SecretCredentials()), "");
  auto session = discovery.createSession("prod");
  ASSERT_TRUE(session.has_value());
  constexpr int kThreads = 16;
  constexpr int kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!session->vmClient.InstanceView("rg-web", "web-01")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Requests(Operation::GetInstanceView), static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(simulator_->Totals().throttled, 0u);
}

TEST_F(SessionTest, RequestsGoThroughTheProxyOptionWithItsCredentials) {
  arm::testing::TestProxy proxy("proxy-user", "proxy-pass-77");
  auto page = FirstPageThroughProxy("http://proxy-user:proxy-pass-77@127.0.0.1:" + std::to_string(proxy.Port()));
  ASSERT_TRUE(page.has_value()) << page.error().message;
  const auto lines = proxy.RequestLines();
  const std::string base = simulator_->BaseUrl();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("POST " + base + "/" + kTenant + "/oauth2/v2.0/token");
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("GET " + base + "/subscriptions/" + kSubscription + "/resourcegroups");
  }));
  EXPECT_FALSE(proxy.Authorizations().empty());
}

// Debug and performance logging of sessions that succeed and fail, with every
// kind of secret in play, must not show any of them.
TEST_F(SessionTest, NoSecretInAnyLogLineOrError) {
  arm::testing::TestProxy proxy("scan-user", "proxy-secret-5150");
  const auto saved = cliProxyConfiguration;
  ASSERT_TRUE(CLIInitProxy("http://scan-user:proxy-secret-5150@127.0.0.1:" + std::to_string(proxy.Port()), "").ok());
  const auto savedPerf = perfLogEnabled.load();
  perfLogEnabled = true;
  std::vector<std::string> errors;
  std::string token;
  std::string logText;
  {
    LogCapture log(LogLevel::Debug);
    auto record = [&](const auto& result) {
      if (!result) errors.push_back(result.error().message);
    };
    simulator_->ThrottleFirst(1, 1, Operation::ListResourceGroups);
    AzureDiscovery good(CredentialsFile(SecretCredentials()), "");
    auto session = good.createSession("prod");
    record(session);
    if (session) record(ReadEverything(*session));
    // The token of that session, from the shared cache.
    auto credential = arm::NewEnvironmentCredential({simulator_->BaseUrl(), *arm::DefaultTransport({}), {}});
    ASSERT_TRUE(credential.has_value());
    auto issued = (*credential)->GetToken("https://management.core.windows.net//.default");
    ASSERT_TRUE(issued.has_value());
    token = issued->token;

    AzureDiscovery badSecret(CredentialsFile(SecretCredentials("client-secret-typo-8841")), "");
    session = badSecret.createSession("prod");
    if (session) record(session->resourceClient.NewListPager().NextPage());

    // Each later kind must really be tried: the earlier secret stays set otherwise.
    env_.Unset("AZURE_CLIENT_SECRET");
    AzureDiscovery badPassword(CredentialsFile({{"TenantID", kTenant}, {"ClientID", kClient}, {"Username", kUser},
                                                {"Password", "user-password-typo-9932"}, {"SubscriptionID", kSubscription}}),
                               "");
    session = badPassword.createSession("prod");
    if (session) record(session->resourceClient.NewListPager().NextPage());

    env_.Unset("AZURE_USERNAME");
    env_.Unset("AZURE_PASSWORD");
    env_.Set("AZURE_CLIENT_CERTIFICATE_PATH", WriteFile(dir_ / "scan.pfx", Pkcs12(certificate_, "pfx-secret-4471")));
    env_.Set("AZURE_CLIENT_CERTIFICATE_PASSWORD", "pfx-secret-4471-wrong");
    AzureDiscovery badCertificate(CredentialsFile({{"TenantID", kTenant}, {"ClientID", "cert-client"}, {"SubscriptionID", kSubscription}}), "");
    record(badCertificate.createSession("prod"));
    logText = log.Text();
  }
  cliProxyConfiguration = saved;
  perfLogEnabled = savedPerf;

  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(logText, HasSubstr("level=debug"));
  EXPECT_THAT(logText, HasSubstr("HTTP GET"));
  ASSERT_FALSE(token.empty());
  for (const std::string& secret : {std::string(kSecret), std::string("client-secret-typo-8841"), std::string(kPassword),
                                   std::string("user-password-typo-9932"), std::string("pfx-secret-4471"),
                                   std::string("proxy-secret-5150"), token}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(logText, Not(HasSubstr(secret)));
    for (const auto& error : errors) EXPECT_THAT(error, Not(HasSubstr(secret)));
  }
}

// A proxy password holding "@", ":" or "%" is written percent-encoded in -p,
// as in any URL, and reaches the proxy decoded.
TEST_F(SessionTest, ProxyPasswordWithReservedCharactersIsWrittenPercentEncoded) {
  arm::testing::TestProxy proxy("proxy@user", "p@ss:w%rd");
  auto page = FirstPageThroughProxy("http://proxy%40user:p%40ss%3Aw%25rd@127.0.0.1:" + std::to_string(proxy.Port()));
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_FALSE(proxy.Authorizations().empty());
}

// Defence in depth: whatever error text might carry a secret of the run, the
// log shows "***" in its place. Each secret is learnt the way a run learns it
// (credentials file, environment, -p, sign-in answer), then planted in an
// error that reaches the log.
TEST_F(SessionTest, EverySecretOfTheRunIsMaskedInTheLog) {
  const std::string userPassword = "planted-user-password-3303";
  const std::string certificatePassword = "planted-pfx-pass-2202";
  const std::string proxyPassword = "planted-proxy-pass-4404";

  const auto saved = cliProxyConfiguration;
  ASSERT_TRUE(CLIInitProxy("http://u:" + proxyPassword + "@127.0.0.1:1", "").ok());
  cliProxyConfiguration = saved;  // learnt; the sessions below go direct

  nlohmann::json credentials = SecretCredentials();
  credentials["Username"] = kUser;
  credentials["Password"] = userPassword;
  AzureDiscovery fromFile(CredentialsFile(credentials), "");
  ASSERT_TRUE(fromFile.GetCredentialSetLabelForCLI().has_value());
  auto session = fromFile.createSession("prod");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  ASSERT_TRUE(session->resourceClient.NewListPager().NextPage().has_value());
  auto credential = arm::NewEnvironmentCredential({simulator_->BaseUrl(), *arm::DefaultTransport({}), {}});
  ASSERT_TRUE(credential.has_value());
  auto token = (*credential)->GetToken("https://management.core.windows.net//.default");
  ASSERT_TRUE(token.has_value());

  env_.Unset("AZURE_CLIENT_SECRET");
  env_.Set("AZURE_CLIENT_CERTIFICATE_PATH", WriteFile(dir_ / "planted.pfx", Pkcs12(certificate_, certificatePassword)));
  env_.Set("AZURE_CLIENT_CERTIFICATE_PASSWORD", certificatePassword);
  AzureDiscovery withCertificate(
      CredentialsFile({{"TenantID", kTenant}, {"ClientID", "cert-client"}, {"SubscriptionID", kSubscription}}), "");
  ASSERT_TRUE(withCertificate.createSession("prod").has_value());

  const std::string secrets[] = {kSecret, userPassword, certificatePassword, proxyPassword, token->token};
  std::string logText;
  {
    LogCapture log(LogLevel::Info);
    for (const std::string& secret : secrets) {
      LogErrorf("Discovery returned error: '%v'", Error("status 400: the request held " + secret + "."));
    }
    logText = log.Text();
  }
  for (const std::string& secret : secrets) EXPECT_THAT(logText, Not(HasSubstr(secret)));
  size_t masked = 0;
  for (size_t at = 0; (at = logText.find("the request held ***.", at)) != std::string::npos; ++at) ++masked;
  EXPECT_EQ(masked, std::size(secrets));
}

}  // namespace
}  // namespace azd
