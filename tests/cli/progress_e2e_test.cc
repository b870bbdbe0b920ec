// The real program's status line: a paced full discovery against the
// simulator, once on a pseudo-terminal and once into a pipe.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/azure-sim/simulator.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace azd {
namespace {

namespace fs = std::filesystem;

constexpr char kErase[] = "\r\x1b[K";

struct Output {
  int status = -1;
  std::string bytes;
};

// A discovery that takes a few seconds because the read budget holds it
// back: 60 machines, a budget of 10 reads refilled at 20 a second on both
// sides, so the program waits for its own pacer rather than being refused.
class ProgressRun : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Each test compares what a terminal shows with what a pipe gets.
    GTEST_SKIP() << "no pseudo-terminal on Windows gives back the bytes the program writes to it "
                    "(a pseudo-console renders them)";
#endif
    sim::Scenario scenario = sim::Generate(4, 15);
    scenario.throttle = {true, 10, 20};
    simulator_.emplace(scenario);
    ASSERT_TRUE(simulator_->Start().has_value());
    const char* binaryDir = std::getenv("AZD_BINARY_DIR");
    ASSERT_NE(binaryDir, nullptr);
    // A program of its own, so that its cache.db is too.
    std::error_code ec;
    fs::create_hard_link(fs::path(binaryDir) / "azure-discovery", dir_.path() / "azure-discovery", ec);
    if (ec) fs::copy_file(fs::path(binaryDir) / "azure-discovery", dir_.path() / "azure-discovery");
    const auto& credential = scenario.credentials.front();
    std::ofstream(dir_.path() / "credentials.json")
        << nlohmann::json{{"CredentialsLabel", "progress"},
                          {"TenantID", credential.tenant},
                          {"ClientID", credential.clientId},
                          {"ClientSecret", credential.clientSecret},
                          {"SubscriptionID", scenario.subscriptions.front().id}}
               .dump();
    fs::create_directories(dir_.path() / "out");
  }

  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {(dir_.path() / "azure-discovery").string(), "-c",
                                     (dir_.path() / "credentials.json").string(), "-o",
                                     (dir_.path() / "out").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

#ifndef _WIN32
  std::vector<std::string> Environment(std::vector<std::string> extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("AZURE_") && !entry.starts_with("AZD_") && !entry.starts_with("TERM=")) {
        env.emplace_back(entry);
      }
    }
    env.push_back("AZURE_AUTHORITY_HOST=" + simulator_->BaseUrl());
    env.push_back("AZURE_RESOURCE_MANAGER_ENDPOINT=" + simulator_->BaseUrl());
    env.push_back("AZD_ARM_READS_CAPACITY=10");
    env.push_back("AZD_ARM_READS_PER_SECOND=20");
    env.push_back("TERM=xterm");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Standard error (and out) on a raw pseudo-terminal: the bytes read are
  // the bytes written.
  Output RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    termios raw{};
    cfmakeraw(&raw);
    winsize size{.ws_row = 24, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, &raw, &size);
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    Output out;
    if (pid < 0) {
      ADD_FAILURE() << "forkpty failed";
      return out;
    }
    char buf[8192];
    // Until the child has closed the terminal (EIO on Linux).
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.bytes.append(buf, static_cast<size_t>(n));
    ::close(master);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return out;
  }

  Output RunIntoPipe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    Output out;
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return out;
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.bytes.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return out;
  }
#else
  // Not reached: SetUp skips every test.
  std::vector<std::string> Environment(std::vector<std::string>) const { return {}; }
  Output RunOnTerminal(const std::vector<std::string>&, const std::vector<std::string>&) { return {}; }
  Output RunIntoPipe(const std::vector<std::string>&, const std::vector<std::string>&) { return {}; }
#endif

  struct Dir : testing::TempDir {
    fs::path path() const { return fs::path(testing::TempDir::path()); }
  } dir_;
  std::optional<sim::Simulator> simulator_;
};

// A drawn status line: carriage return, text, erase to the end of the line.
const std::regex kStatusDraw("\r([^\r\n\x1b]*)\x1b\\[K");

std::vector<std::string> StatusTexts(const std::string& bytes) {
  std::vector<std::string> texts;
  for (std::sregex_iterator it(bytes.begin(), bytes.end(), kStatusDraw), end; it != end; ++it) {
    if (!(*it)[1].str().empty()) texts.push_back((*it)[1].str());
  }
  return texts;
}

// The info and error messages, without their time stamps.
std::vector<std::string> InfoAndErrorLines(const std::string& log) {
  testing::ChildResult parsed{0, log};
  std::vector<std::string> lines;
  for (const std::string& line : parsed.Lines()) {
    if (!line.starts_with("level=debug")) lines.push_back(line);
  }
  return lines;
}

TEST_F(ProgressRun, TerminalShowsTheLineAndTheLogStaysAsInAPipe) {
  const Output terminal = RunOnTerminal(Args({"-v"}), Environment({}));
  ASSERT_EQ(terminal.status, 0) << terminal.bytes;

  const std::vector<std::string> texts = StatusTexts(terminal.bytes);
  ASSERT_FALSE(texts.empty()) << "no status line was drawn:\n" << terminal.bytes;
  const std::regex kText(R"(\d+ machines found, \d+ instance views read, [0-9.]+ req/s.*)");
  for (const auto& text : texts) EXPECT_TRUE(std::regex_match(text, kText)) << text;
  // The pacer held the run back, and the line said so while it did.
  bool sawEstimate = false;
  const std::regex kEstimate(R"(, ~\d+s left, \d+ read-budget waits$)");
  for (const auto& text : texts) sawEstimate |= std::regex_search(text, kEstimate);
  EXPECT_TRUE(sawEstimate) << texts.back();
  EXPECT_NE(texts.back().find("60 machines found"), std::string::npos) << texts.back();

  // Every log line starts at the start of a line the status line was erased
  // from: at the very start, after a line feed, or right after an erase.
  size_t lines = 0;
  for (size_t at = terminal.bytes.find("time=\""); at != std::string::npos;
       at = terminal.bytes.find("time=\"", at + 1)) {
    ++lines;
    const bool clean = at == 0 || terminal.bytes[at - 1] == '\n' ||
                       (at >= 4 && terminal.bytes.compare(at - 4, 4, kErase) == 0);
    ASSERT_TRUE(clean) << "log line written after the status text:\n"
                       << terminal.bytes.substr(at >= 120 ? at - 120 : 0, 240);
  }
  EXPECT_GT(lines, 10u);
  // Nothing is left drawn when the program has ended.
  EXPECT_TRUE(terminal.bytes.ends_with("\n") || terminal.bytes.ends_with(kErase)) << terminal.bytes;

  // Without the draws and erases, the terminal got the log a pipe gets.
  const std::string log = std::regex_replace(terminal.bytes, kStatusDraw, "");
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);

  const Output pipe = RunIntoPipe(Args({"-v"}), Environment({}));
  ASSERT_EQ(pipe.status, 0) << pipe.bytes;
  EXPECT_EQ(pipe.bytes.find('\x1b'), std::string::npos);
  EXPECT_EQ(pipe.bytes.find('\r'), std::string::npos);
  testing::ChildResult pipeLines{0, pipe.bytes};
  for (const std::string& line : pipeLines.Lines()) EXPECT_TRUE(line.starts_with("level=")) << line;
  EXPECT_EQ(InfoAndErrorLines(log), InfoAndErrorLines(pipe.bytes));
}

TEST_F(ProgressRun, TurnedOffByTheVariable) {
  const Output terminal = RunOnTerminal(Args({}), Environment({"AZURE_DISCOVERY_PROGRESS=0"}));
  ASSERT_EQ(terminal.status, 0) << terminal.bytes;
  EXPECT_EQ(terminal.bytes.find('\x1b'), std::string::npos) << terminal.bytes;
  EXPECT_EQ(terminal.bytes.find('\r'), std::string::npos) << terminal.bytes;
  EXPECT_NE(terminal.bytes.find("level=info"), std::string::npos) << terminal.bytes;
}

TEST_F(ProgressRun, WithALogFileTheLineStaysOnTheTerminal) {
  const fs::path logFile = dir_.path() / "run.log";
  const Output terminal = RunOnTerminal(Args({"-l", logFile.string()}), Environment({}));
  ASSERT_EQ(terminal.status, 0) << terminal.bytes;
  // The terminal: the one line before the switch, then the status line.
  EXPECT_TRUE(terminal.bytes.starts_with("time=\"")) << terminal.bytes;
  EXPECT_NE(terminal.bytes.find("msg=\"Log file: " + logFile.string() + "\"\n"), std::string::npos);
  EXPECT_FALSE(StatusTexts(terminal.bytes).empty()) << terminal.bytes;
  EXPECT_TRUE(terminal.bytes.ends_with(kErase)) << terminal.bytes;
  // The file: log lines only.
  std::ifstream in(logFile);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_EQ(file.find('\r'), std::string::npos);
  testing::ChildResult fileLines{0, file};
  const auto lines = fileLines.Lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("level=")) << line;
}

}  // namespace
}  // namespace azd
