// The azure-sim program: ready line, serving, clean stop on signals,
// generation to a file, and argument errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "tests/tools/azure-sim/sim_client.h"

extern char** environ;

namespace azd::sim {
namespace {

using namespace azd::sim::testing;
using nlohmann::json;

std::string Program() {
  const char* dir = std::getenv("AZD_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/azure-sim";
}

std::string SourceDir() {
  const char* dir = std::getenv("AZD_SOURCE_DIR");
  return dir ? dir : ".";
}

// Signs in with the simulator's test principal; the bearer header, or none
// when the sign-in fails.
std::optional<httplib::Headers> SignIn(httplib::Client& cli) {
  auto token = cli.Post(std::string("/") + kTenant + "/oauth2/v2.0/token",
                        httplib::Params{{"grant_type", "client_credentials"},
                                        {"client_id", kClientId},
                                        {"client_secret", kSecret},
                                        {"scope", kScope}});
  if (!token || token->status != 200) return std::nullopt;
  return httplib::Headers{{"Authorization", "Bearer " + json::parse(token->body)["access_token"].get<std::string>()}};
}

// A running azure-sim with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), Program());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
  std::string Line() {
    char buffer[256] = {0};
    if (!out || !fgets(buffer, sizeof buffer, out)) return "";
    std::string line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

int PortOf(const std::string& baseUrl) {
  const std::string prefix = "http://127.0.0.1:";
  if (baseUrl.rfind(prefix, 0) != 0) return -1;
  return std::stoi(baseUrl.substr(prefix.size()));
}

TEST(StandaloneTest, ServesTheScenarioUntilSignalled) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Child child({"--scenario", SourceDir() + "/tools/azure-sim/scenarios/demo.json", "--port", "0"});
    ASSERT_GT(child.pid, 0);
    const int port = PortOf(child.Line());
    ASSERT_GT(port, 0);
    httplib::Client cli("127.0.0.1", port);
    const auto auth = SignIn(cli);
    ASSERT_TRUE(auth);
    auto groups = cli.Get(ArmPath("/resourcegroups", "2021-04-01").c_str(), *auth);
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->status, 200);
    EXPECT_EQ(json::parse(groups->body)["value"][0]["name"], "rg-web");
    cli.stop();
    kill(child.pid, signal);
    EXPECT_EQ(child.Wait(), 0);
  }
}

TEST(StandaloneTest, GeneratesAScenarioFileThatLoads) {
  const std::string file = ::testing::TempDir() + "/azure-sim-generated.json";
  Child child({"--generate", "2", "5", "--seed", "9", "--out", file});
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(child.Wait(), 0);
  auto loaded = LoadScenario(file);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(ScenarioToJSON(*loaded), ScenarioToJSON(Generate(2, 5, 9)));
}

TEST(StandaloneTest, ServesAGeneratedScenarioWithCommandLineSettings) {
  const std::string log = ::testing::TempDir() + "/azure-sim-standalone.jsonl";
  std::remove(log.c_str());
  Child child({"--generate", "1", "3", "--port", "0", "--throttle", "--bucket", "1", "--refill", "0.001",
               "--request-log", log});
  const int port = PortOf(child.Line());
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  const auto signedIn = SignIn(cli);
  ASSERT_TRUE(signedIn);
  const httplib::Headers& auth = *signedIn;
  auto first = cli.Get(ArmPath("/resourcegroups", "2021-04-01").c_str(), auth);
  auto second = cli.Get(ArmPath("/resourcegroups", "2021-04-01").c_str(), auth);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(json::parse(first->body)["value"][0]["name"], "rg-sim-0001");
  EXPECT_EQ(second->status, 429);
  cli.stop();
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  EXPECT_EQ(lines, 3);
}

TEST(StandaloneTest, PageSizesFromTheCommandLineApplyInOrder) {
  // Every listing in pages of two, then the groups in one page.
  Child child({"--generate", "3", "3", "--port", "0", "--page-size", "2", "--page-size", "resourceGroups=0"});
  const int port = PortOf(child.Line());
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  const auto signedIn = SignIn(cli);
  ASSERT_TRUE(signedIn);
  const httplib::Headers& auth = *signedIn;
  auto groups = cli.Get(ArmPath("/resourcegroups", "2021-04-01").c_str(), auth);
  auto vms = cli.Get(ArmPath("/resourceGroups/rg-sim-0002/providers/Microsoft.Compute/virtualMachines", "2022-03-01")
                         .c_str(),
                     auth);
  ASSERT_TRUE(groups && vms);
  EXPECT_EQ(json::parse(groups->body)["value"].size(), 3u);
  EXPECT_FALSE(json::parse(groups->body).contains("nextLink"));
  EXPECT_EQ(json::parse(vms->body)["value"].size(), 2u);
  EXPECT_TRUE(json::parse(vms->body).contains("nextLink"));
  cli.stop();
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(StandaloneTest, BadArgumentsAndScenariosExitWithAnError) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 2},
      {{"--scenario"}, 2},
      {{"--port", "x", "--scenario", "f"}, 2},
      {{"--generate", "2"}, 2},
      {{"--generate", "1", "1", "--scenario", "f"}, 2},
      {{"--latency-ms", "9-3", "--generate", "1", "1"}, 2},
      {{"--bogus"}, 2},
      {{"--generate", "1", "1", "--ca-out", "/tmp/x.pem"}, 2},                    // needs --tls
      {{"--generate", "1", "1", "--tls", "--tls-cert", "/tmp/c.pem"}, 2},         // a certificate needs its key
      {{"--generate", "1", "1", "--tls", "--tls-cert", "c", "--tls-key", "k", "--ca-out", "x"}, 2},  // no CA made
      {{"--generate", "1", "1", "--tls", "--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.pem"}, 1},
      {{"--generate", "1", "1", "--page-size", "-1"}, 2},
      {{"--generate", "1", "1", "--page-size", "machines=3"}, 2},
      {{"--generate", "1", "1", "--page-size"}, 2},
      {{"--scenario", "/nonexistent.json"}, 1},
  };
  for (const auto& [args, status] : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Child child(args);
    EXPECT_EQ(child.Line(), "");
    EXPECT_EQ(child.Wait(), status);
  }
}

// With --tls and no certificate of its own it writes its CA's certificate to
// a private directory, says where after the base URL, and removes it on stop.
TEST(StandaloneTest, TlsWritesItsCaAndRemovesItOnStop) {
  Child sim({"--generate", "1", "1", "--port", "0", "--tls"});
  const std::string url = sim.Line();
  ASSERT_TRUE(url.rfind("https://127.0.0.1:", 0) == 0) << url;
  const std::string caLine = sim.Line();
  const std::string prefix = "CA certificate: ";
  ASSERT_EQ(caLine.rfind(prefix, 0), 0u) << caLine;
  const std::string caPath = caLine.substr(prefix.size());
  FILE* ca = std::fopen(caPath.c_str(), "r");
  ASSERT_NE(ca, nullptr) << caPath;
  char first[64] = {0};
  EXPECT_NE(std::fgets(first, sizeof first, ca), nullptr);
  std::fclose(ca);
  EXPECT_EQ(std::string(first), "-----BEGIN CERTIFICATE-----\n");
  kill(sim.pid, SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(access(caPath.c_str(), F_OK), 0);
  EXPECT_NE(access(caPath.substr(0, caPath.rfind('/')).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace azd::sim
