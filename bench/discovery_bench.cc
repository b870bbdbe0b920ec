// The discovery benchmark: runs the real program against the simulator in two
// regimes, measures the cost of TLS, and prints one summary table.
//
// Latency-bound: generated subscriptions (10,000 VMs in 100 groups; 3,000 VMs
// in 1,000 groups), 20 ms per request, no throttling; a full discovery, then
// -df with 1,000 of the IDs it found. Each run's wall time is set beside its
// lower bound: the pages of the subscription-wide listings, which follow one
// another, plus every other request divided by the requests the program keeps
// in flight, times the latency.
//
// Throttle-bound: 2,000 VMs with Resource Manager read throttling on (250
// reads, refilled at 25 per second). Bound: (reads - 250) / 25 seconds. The
// simulator's request log of this run is left in <work>/throttle/requests.jsonl.
//
// The cost of TLS: one full discovery of 2,000 VMs without latency or
// throttling, once over plain http and once over https, so that nothing but
// the handshakes and the encryption tells the two rows apart.
//
// Every run but the plain-http row goes over HTTPS, as a real run to Azure
// does: the simulator makes a CA at start and the program trusts it through
// SSL_CERT_FILE.
//
// Usage: discovery_bench [--program PATH] [--work DIR] [--only latency|throttle|tls]
// The program defaults to azure-discovery in the parent of this executable's
// directory (the build tree), the work directory to bench-work beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/azure-sim/simulator.h"

extern char** environ;

namespace fs = std::filesystem;
using azd::sim::Operation;

namespace {

constexpr double kLatencyMs = 20;
constexpr int kScanConcurrency = 16;   // the program's default
constexpr int kByIdConcurrency = 500;  // the program's default

struct Run {
  std::string regime;
  std::string what;
  int vms = 0;
  int found = 0;
  uint64_t requests = 0;
  uint64_t throttled = 0;
  double wallSeconds = 0;
  double boundSeconds = 0;
  double peakMiB = 0;
  int exitStatus = 0;
};

struct Process {
  int status = -1;
  double wallSeconds = 0;
  double peakMiB = 0;
};

// Runs the program under /usr/bin/time with the given arguments and
// environment additions, output to a log file; gives its exit status, wall
// time and peak RSS. (The child's own rusage would not do: a child started
// from this process inherits its high-water mark, simulator included.)
Process RunProgram(const fs::path& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const fs::path& logFile) {
  const fs::path rssFile = logFile.string() + ".rss";
  std::vector<std::string> argvText = {"/usr/bin/time", "-f", "%M", "-o", rssFile.string(), program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  Process result;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    std::cerr << "cannot start /usr/bin/time " << program << "\n";
    return result;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The last line is the peak in kilobytes; a line about a non-zero exit
  // status may come before it.
  std::ifstream rss(rssFile);
  std::string line, last;
  while (std::getline(rss, line)) {
    if (!line.empty()) last = line;
  }
  try {
    result.peakMiB = std::stod(last) / 1024.0;
  } catch (const std::exception&) {
    result.peakMiB = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

azd::sim::ServerOptions Https() {
  azd::sim::ServerOptions options;
  options.tls = true;
  return options;
}

// The variables that point the program at the simulator and, over https, make
// it trust the simulator's CA (written into dir) and nothing a caller's own
// environment names instead.
std::map<std::string, std::string> SimulatorEnvironment(const azd::sim::Simulator& sim, const fs::path& dir) {
  std::map<std::string, std::string> env = {{"AZURE_AUTHORITY_HOST", sim.BaseUrl()},
                                            {"AZURE_RESOURCE_MANAGER_ENDPOINT", sim.BaseUrl()}};
  if (!sim.CaCertificatePem().empty()) {
    std::ofstream(dir / "ca.pem") << sim.CaCertificatePem();
    env["SSL_CERT_FILE"] = (dir / "ca.pem").string();
    env["CURL_CA_BUNDLE"] = "";  // would win over SSL_CERT_FILE
  }
  return env;
}

// A directory holding a hard link to (or copy of) the program, so that its
// cache.db, which lies next to the executable, is the run's own.
fs::path PrepareWorkDir(const fs::path& base, const std::string& name, const fs::path& program) {
  const fs::path dir = base / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::error_code ec;
  fs::create_hard_link(program, dir / "azure-discovery", ec);
  if (ec) fs::copy_file(program, dir / "azure-discovery");
  return dir;
}

void WriteCredentials(const fs::path& path, const azd::sim::Scenario& scenario) {
  const auto& credential = scenario.credentials.front();
  nlohmann::json document = {{"CredentialsLabel", "bench"},
                             {"TenantID", credential.tenant},
                             {"ClientID", credential.clientId},
                             {"ClientSecret", credential.clientSecret},
                             {"SubscriptionID", scenario.subscriptions.front().id}};
  std::ofstream(path) << document.dump();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

int CountRecords(const fs::path& dir) {
  int count = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) count += entry.path().extension() == ".json";
  return count;
}

struct Requests {
  uint64_t total = 0;       // Resource Manager reads and sign-ins
  uint64_t reads = 0;       // Resource Manager reads
  uint64_t sequential = 0;  // pages of the subscription-wide listings
  uint64_t parallel = 0;    // machine-list pages, gets and instance views
  uint64_t throttled = 0;
};

Requests CountRequests(const azd::sim::Simulator& sim) {
  Requests r;
  for (const auto& [op, counters] : sim.Counters()) {
    r.total += counters.requests;
    r.throttled += counters.throttled;
    if (op != Operation::Token && op != Operation::Unknown) r.reads += counters.requests;
    switch (op) {
      case Operation::ListResourceGroups:
      case Operation::ListNetworkInterfaces:
      case Operation::ListVirtualNetworks:
      case Operation::ListPublicIPAddresses:
        r.sequential += counters.requests;
        break;
      case Operation::ListVirtualMachines:
      case Operation::GetVirtualMachine:
      case Operation::GetInstanceView:
        r.parallel += counters.requests;
        break;
      default:
        break;
    }
  }
  return r;
}

bool verbose = false;

// With --verbose: when each operation's requests ran, relative to the first
// request of the run, and how many were in flight at most.
void PrintTimeline(const azd::sim::Simulator& sim, const std::string& title) {
  if (!verbose) return;
  const auto log = sim.RequestLog();
  if (log.empty()) return;
  int64_t origin = log.front().startMs;
  for (const auto& r : log) origin = std::min(origin, r.startMs);
  struct Span {
    uint64_t count = 0;
    double first = 1e18, last = 0, busy = 0;
  };
  std::map<std::string, Span> spans;
  for (const auto& r : log) {
    Span& s = spans[azd::sim::OperationName(r.operation)];
    ++s.count;
    s.first = std::min(s.first, static_cast<double>(r.startMs - origin));
    s.last = std::max(s.last, static_cast<double>(r.startMs - origin) + r.durationMs);
    s.busy += r.durationMs;
  }
  std::fprintf(stderr, "  %s\n", title.c_str());
  for (const auto& [name, s] : spans) {
    std::fprintf(stderr, "    %-22s %6llu requests  from %8.0f ms to %8.0f ms  mean in flight %.1f\n", name.c_str(),
                 static_cast<unsigned long long>(s.count), s.first, s.last,
                 s.last > s.first ? s.busy / (s.last - s.first) : 0.0);
  }
}

double LatencyBound(const Requests& r, int concurrency) {
  return (static_cast<double>(r.sequential) + static_cast<double>(r.parallel) / concurrency) * kLatencyMs / 1000.0;
}

// Full discovery, then -df with up to `byIdCount` of the IDs found.
void LatencyRegime(const fs::path& program, const fs::path& base, int groups, int vmsPerGroup, int byIdCount,
                   std::vector<Run>& runs) {
  azd::sim::Scenario scenario = azd::sim::Generate(groups, vmsPerGroup);
  scenario.latency = {static_cast<int>(kLatencyMs), static_cast<int>(kLatencyMs)};
  // No throttling, and answers that say so: with the nominal bucket size
  // the remaining-reads header would read 249 and make the client's pacer
  // hold back once more than 249 requests are in flight.
  scenario.throttle = {false, 1000000, 25};
  azd::sim::Simulator sim(scenario, Https());
  if (!sim.Start()) {
    std::cerr << "the simulator did not start\n";
    return;
  }
  const std::string name = std::to_string(groups * vmsPerGroup) + "-in-" + std::to_string(groups);
  const fs::path dir = PrepareWorkDir(base, "latency-" + name, program);
  WriteCredentials(dir / "credentials.json", scenario);
  fs::create_directories(dir / "out");
  const std::map<std::string, std::string> env = SimulatorEnvironment(sim, dir);
  const std::string regime = "latency " + std::to_string(static_cast<int>(kLatencyMs)) + " ms";

  Process full = RunProgram(dir / "azure-discovery",
                            {"-c", (dir / "credentials.json").string(), "-o", (dir / "out").string()}, env,
                            dir / "full.log");
  PrintTimeline(sim, "full discovery");
  Requests requests = CountRequests(sim);
  runs.push_back({regime, "full discovery, " + std::to_string(groups * vmsPerGroup) + " VMs in " +
                              std::to_string(groups) + " groups",
                  groups * vmsPerGroup, CountRecords(dir / "out"), requests.total, requests.throttled,
                  full.wallSeconds, LatencyBound(requests, kScanConcurrency), full.peakMiB, full.status});

  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    if (entry.path().extension() == ".json") ids.push_back(entry.path().stem().string());
  }
  std::sort(ids.begin(), ids.end());
  if (static_cast<int>(ids.size()) > byIdCount) ids.resize(byIdCount);
  {
    std::ofstream idsFile(dir / "ids.txt");
    for (size_t i = 0; i < ids.size(); ++i) idsFile << (i ? "\n" : "") << ids[i];
  }
  fs::create_directories(dir / "by-id");
  sim.ResetObservations();
  Process byId = RunProgram(dir / "azure-discovery",
                            {"-c", (dir / "credentials.json").string(), "-df", (dir / "ids.txt").string(), "-o",
                             (dir / "by-id").string()},
                            env, dir / "by-id.log");
  PrintTimeline(sim, "-df");
  requests = CountRequests(sim);
  runs.push_back({regime, "-df " + std::to_string(ids.size()) + " IDs of " + std::to_string(groups * vmsPerGroup),
                  static_cast<int>(ids.size()), CountRecords(dir / "by-id"), requests.total, requests.throttled,
                  byId.wallSeconds, LatencyBound(requests, kByIdConcurrency), byId.peakMiB, byId.status});
}

void ThrottleRegime(const fs::path& program, const fs::path& base, int groups, int vmsPerGroup,
                    std::vector<Run>& runs) {
  azd::sim::Scenario scenario = azd::sim::Generate(groups, vmsPerGroup);
  scenario.latency = {static_cast<int>(kLatencyMs), static_cast<int>(kLatencyMs)};
  scenario.throttle = {true, 250, 25};
  const fs::path dir = PrepareWorkDir(base, "throttle", program);
  // Every request of the run, one JSON line each, for scripts/plot_requests.sh.
  azd::sim::ServerOptions options = Https();
  options.requestLogFile = (dir / "requests.jsonl").string();
  azd::sim::Simulator sim(scenario, options);
  if (!sim.Start()) {
    std::cerr << "the simulator did not start\n";
    return;
  }
  WriteCredentials(dir / "credentials.json", scenario);
  fs::create_directories(dir / "out");
  const std::map<std::string, std::string> env = SimulatorEnvironment(sim, dir);
  Process full = RunProgram(dir / "azure-discovery",
                            {"-c", (dir / "credentials.json").string(), "-o", (dir / "out").string()}, env,
                            dir / "full.log");
  PrintTimeline(sim, "throttled full discovery");
  const Requests requests = CountRequests(sim);
  // Reads that were answered 429 did not take a token from the bucket.
  const double served = static_cast<double>(requests.reads - requests.throttled);
  runs.push_back({"throttle 250 + 25/s",
                  "full discovery, " + std::to_string(groups * vmsPerGroup) + " VMs in " + std::to_string(groups) +
                      " groups",
                  groups * vmsPerGroup, CountRecords(dir / "out"), requests.total, requests.throttled,
                  full.wallSeconds, std::max(0.0, (served - 250) / 25.0), full.peakMiB, full.status});
}

// The same full discovery over http and over https; no bound (nothing but
// the transport limits it).
void TlsRegime(const fs::path& program, const fs::path& base, int groups, int vmsPerGroup, std::vector<Run>& runs) {
  azd::sim::Scenario scenario = azd::sim::Generate(groups, vmsPerGroup);
  scenario.throttle = {false, 1000000, 25};
  for (const bool tls : {false, true}) {
    azd::sim::Simulator sim(scenario, tls ? Https() : azd::sim::ServerOptions{});
    if (!sim.Start()) {
      std::cerr << "the simulator did not start\n";
      return;
    }
    const std::string scheme = tls ? "https" : "http";
    const fs::path dir = PrepareWorkDir(base, "tls-" + scheme, program);
    WriteCredentials(dir / "credentials.json", scenario);
    fs::create_directories(dir / "out");
    Process full = RunProgram(dir / "azure-discovery",
                              {"-c", (dir / "credentials.json").string(), "-o", (dir / "out").string()},
                              SimulatorEnvironment(sim, dir), dir / "full.log");
    PrintTimeline(sim, "full discovery over " + scheme);
    const Requests requests = CountRequests(sim);
    runs.push_back({"no latency, " + scheme,
                    "full discovery, " + std::to_string(groups * vmsPerGroup) + " VMs in " + std::to_string(groups) +
                        " groups",
                    groups * vmsPerGroup, CountRecords(dir / "out"), requests.total, requests.throttled,
                    full.wallSeconds, 0, full.peakMiB, full.status});
  }
}

void PrintTable(const std::vector<Run>& runs) {
  std::printf("\n%-20s %-38s %6s %8s %5s %8s %8s %6s %9s %4s\n", "regime", "run", "found", "requests", "429s",
              "wall s", "bound s", "ratio", "peak MiB", "exit");
  for (const Run& r : runs) {
    const std::string found = std::to_string(r.found) + "/" + std::to_string(r.vms);
    std::printf("%-20s %-38s %6s %8llu %5llu %8.2f %8.2f %6.2f %9.1f %4d\n", r.regime.c_str(), r.what.c_str(),
                found.c_str(), static_cast<unsigned long long>(r.requests),
                static_cast<unsigned long long>(r.throttled), r.wallSeconds, r.boundSeconds,
                r.boundSeconds > 0 ? r.wallSeconds / r.boundSeconds : 0.0, r.peakMiB, r.exitStatus);
  }
  std::printf(
      "\nbound, latency regime: (pages of the subscription-wide listings + (machine-list pages + gets + instance "
      "views) / %d for a full discovery, / %d by ID) x %g ms\n",
      kScanConcurrency, kByIdConcurrency, kLatencyMs);
  std::printf("bound, throttle regime: (reads served - 250) / 25 s\n");
  std::printf("no latency: the same run over http and https, no bound; every other run goes over https\n");
  std::printf("requests count sign-ins too; found = records written / VMs asked for\n");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  fs::path program = self.parent_path().parent_path() / "azure-discovery";
  fs::path work = self.parent_path().parent_path() / "bench-work";
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--program PATH] [--work DIR] [--only latency|throttle|tls] [--verbose]\n";
      return 2;
    }
  }
  if (!fs::exists(program)) {
    std::cerr << program << " does not exist; build it first\n";
    return 2;
  }
  program = fs::canonical(program);
  fs::create_directories(work);

  std::vector<Run> runs;
  if (only.empty() || only == "latency") {
    std::cerr << "latency regime: 10,000 VMs in 100 groups...\n";
    LatencyRegime(program, work, 100, 100, 1000, runs);
    std::cerr << "latency regime: 3,000 VMs in 1,000 groups...\n";
    LatencyRegime(program, work, 1000, 3, 1000, runs);
  }
  if (only.empty() || only == "throttle") {
    std::cerr << "throttle regime: 2,000 VMs in 20 groups (about 75 s)...\n";
    ThrottleRegime(program, work, 20, 100, runs);
  }
  if (only.empty() || only == "tls") {
    std::cerr << "TLS cost: 2,000 VMs in 20 groups without latency, over http and over https...\n";
    TlsRegime(program, work, 20, 100, runs);
  }
  PrintTable(runs);
  return 0;
}
