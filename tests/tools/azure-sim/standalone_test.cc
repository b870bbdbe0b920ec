// The azure-sim program: ready line, serving, clean stop on signals (on
// Windows, Ctrl-Break), generation to a file, and argument errors.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "tests/support/windows_process.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "tests/support/run_program.h"
#include "tests/tools/azure-sim/sim_client.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace azd::sim {
namespace {

using namespace azd::sim::testing;
using nlohmann::json;

std::string Program() {
  const char* dir = std::getenv("AZD_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + azd::testing::ProgramName("azure-sim");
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

// The next line the child printed, without its line feed; empty at the end
// of its output.
std::string ReadLine(FILE* out) {
  char buffer[256] = {0};
  if (!out || !fgets(buffer, sizeof buffer, out)) return "";
  std::string line = buffer;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

#ifdef _WIN32

// A running azure-sim with its standard output on a pipe, in a process group
// of its own so that a Ctrl-Break reaches it and not this program.
struct Child {
  HANDLE process = nullptr;
  int pid = -1;
  FILE* out = nullptr;

  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), Program());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring commandLine = azd::testing::windows::CommandLine(args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = azd::testing::windows::InheritableNull(GENERIC_READ);
    startup.hStdOutput = writeEnd;
    startup.hStdError = azd::testing::windows::InheritableCopy(::GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(azd::testing::windows::Utf16(args[0]).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                         CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info)) {
      ::CloseHandle(info.hThread);
      process = info.hProcess;
      pid = static_cast<int>(info.dwProcessId);
    }
    ::CloseHandle(startup.hStdInput);
    ::CloseHandle(startup.hStdError);
    ::CloseHandle(writeEnd);
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_TEXT);
    out = fd >= 0 ? ::_fdopen(fd, "r") : nullptr;
  }
  ~Child() {
    if (process != nullptr) {
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, INFINITE);
      ::CloseHandle(process);
    }
    if (out) fclose(out);
  }
  std::string Line() { return ReadLine(out); }
  // Asks the simulator to stop as a console's user would: Windows has no
  // signals, and the C runtime's SIGINT and SIGTERM are its own names only.
  // Wine gives a program started with a console of its own none that takes
  // control events, so there the simulator cannot be asked to stop.
  static bool CanBeStopped() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  }
  static constexpr char kCannotStop[] =
      "Wine delivers no Ctrl-Break to a program in a console of its own: the clean stop is Windows' and Linux's";

  // The event goes to the console's processes: this program joins the
  // child's console for the call, ignoring the event itself.
  void Stop(int) {
    ::FreeConsole();
    if (!::AttachConsole(static_cast<DWORD>(pid))) return;
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid));
    ::FreeConsole();
  }
  // The exit status, or -1 when it did not end within a minute.
  int Wait() {
    if (process == nullptr) return -1;
    if (::WaitForSingleObject(process, 60'000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    process = nullptr;
    return static_cast<int>(code);
  }
};

#else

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
  std::string Line() { return ReadLine(out); }
  static bool CanBeStopped() { return true; }
  static constexpr char kCannotStop[] = "";
  void Stop(int signal) { kill(pid, signal); }
  // The exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

#endif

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
    if (!Child::CanBeStopped()) GTEST_SKIP() << Child::kCannotStop;
    child.Stop(signal);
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
  if (!Child::CanBeStopped()) GTEST_SKIP() << Child::kCannotStop;
  child.Stop(SIGTERM);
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
  if (!Child::CanBeStopped()) GTEST_SKIP() << Child::kCannotStop;
  child.Stop(SIGTERM);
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
  if (!Child::CanBeStopped()) GTEST_SKIP() << Child::kCannotStop;
  sim.Stop(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(caPath));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(caPath).parent_path()));
}

}  // namespace
}  // namespace azd::sim
