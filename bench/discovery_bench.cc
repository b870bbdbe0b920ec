// The discovery benchmark: runs the real program against the simulator in two
// regimes, measures the cost of TLS, and prints one summary table.
//
// Latency-bound: generated subscriptions, 20 ms per request, no throttling:
// 10,000 VMs in 100 groups (full discovery, then -df with 1,000 of the IDs it
// found); the same with every listing in one page (the NIC page is about
// 20 MB); the same with the system's roots in the trusted bundle besides the
// simulator's CA, as a real run's bundle holds them; 3,000 VMs in 1,000
// groups; and at scale, with the client's pacing off, 100,000 VMs in 1,000
// groups (then -df with 10,000 IDs) and 20,000 VMs in 200 groups, the
// smaller point of the memory growth per added VM. Each
// run's wall time is set beside its lower bound: the pages of the
// subscription-wide listings, which follow one another, plus every other
// request divided by the requests the program keeps in flight, times the
// latency.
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
// The peer (--peer DIR, a folder holding sdk_peer.mjs, the discovery client a
// user of the Azure SDK for JavaScript would write instead): 10,000 VMs in
// 100 groups with the client's pacing off, our full discovery and then the
// peer against the same simulator, each with the same requests in flight,
// and the ratios of their CPU and wall times. The folder is copied into the
// work directory and installed there with `npm ci`; without node and npm, or
// when the installation fails (no network), the row is skipped with a line
// saying why.
//
// Peak RSS and CPU time (user + system) of the program come from
// /usr/bin/time; rows with a memory target show it and whether it was met.
//
// Usage: discovery_bench [--program PATH] [--work DIR] [--only latency|scale|throttle|tls|peer]
//                        [--concurrency N] [--peer DIR] [--sweep] [--verbose]
// The program defaults to azure-discovery in the parent of this executable's
// directory (the build tree), the work directory to bench-work beside it.
// --concurrency sets AZURE_DISCOVERY_CONCURRENCY for full discoveries (and
// their bound); --sweep runs the 10,000-VM latency row and the throttle row at
// 16, 32, 64 and 128 requests in flight.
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
#include <sstream>
#include <string>
#include <vector>

#include "azure-plugin/discovery/machine_feed.h"
#include "tools/azure-sim/simulator.h"

extern char** environ;

namespace fs = std::filesystem;
using azd::sim::Operation;

namespace {

constexpr double kLatencyMs = 20;
constexpr int kByIdConcurrency = 500;  // the program's default
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// Requests a full discovery keeps in flight: the program's default unless
// --concurrency says otherwise.
int scanConcurrency = static_cast<int>(azd::kDefaultScanConcurrency);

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
  double cpuSeconds = 0;
  double targetMiB = 0;  // 0: no memory target
  int exitStatus = 0;
  double tailSeconds = -1;  // from the last answer served to the program's end; < 0: not measured
};

struct Process {
  int status = -1;
  double wallSeconds = 0;
  double peakMiB = 0;
  double cpuSeconds = 0;  // user + system
  int64_t endUnixMs = 0;  // when it ended, in the simulator's clock of request records
};

// Runs the program under /usr/bin/time with the given arguments and
// environment additions, output to a log file; gives its exit status, wall
// time, peak RSS and CPU time. (The child's own rusage would not do: a child
// started from this process inherits its high-water mark, simulator included.)
Process RunProgram(const fs::path& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const fs::path& logFile) {
  const fs::path rssFile = logFile.string() + ".rss";
  std::vector<std::string> argvText = {"/usr/bin/time", "-f", "%M %U %S", "-o", rssFile.string(), program.string()};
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
  result.endUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The last line is the peak in kilobytes, then user and system seconds; a
  // line about a non-zero exit status may come before it.
  std::ifstream rss(rssFile);
  std::string line, last;
  while (std::getline(rss, line)) {
    if (!line.empty()) last = line;
  }
  double kilobytes = 0, user = 0, system = 0;
  if (std::sscanf(last.c_str(), "%lf %lf %lf", &kilobytes, &user, &system) == 3) {
    result.peakMiB = kilobytes / 1024.0;
    result.cpuSeconds = user + system;
  } else {
    result.peakMiB = -1;
    result.cpuSeconds = -1;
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

// What a run still did after the last answer it was given (/usr/bin/time's
// own end included, about a millisecond); the simulator's records end within
// a millisecond of the answer.
double TailSeconds(const azd::sim::Simulator& sim, const Process& process) {
  double lastAnswerMs = 0;
  for (const auto& r : sim.RequestLog()) lastAnswerMs = std::max(lastAnswerMs, r.startMs + r.durationMs);
  if (lastAnswerMs <= 0) return -1;
  return std::max(0.0, (static_cast<double>(process.endUnixMs) - lastAnswerMs) / 1000.0);
}

double LatencyBound(const Requests& r, int concurrency) {
  return (static_cast<double>(r.sequential) + static_cast<double>(r.parallel) / concurrency) * kLatencyMs / 1000.0;
}

// One subscription of the latency regime and what to measure on it.
struct LatencyCase {
  int groups = 0;
  int vmsPerGroup = 0;
  int byIdCount = 0;          // then -df with this many of the IDs found; 0: no -df run
  bool onePage = false;       // every listing in one page
  bool pacingOff = false;     // the client's read pacing off (AZD_ARM_READS_PER_SECOND=0)
  // The bundle of trusted roots also holds the system's (some 140), as the
  // bundle of a real run does; otherwise it is the simulator's CA alone.
  bool systemRoots = false;
  double fullTargetMiB = 0;   // peak RSS targets; 0: none
  double byIdTargetMiB = 0;
  bool peer = false;          // the peer's full discovery after ours, against the same simulator
};

// The peer's folder (--peer); empty: no peer row.
fs::path peerSource;

// The directory of an executable on PATH; empty when there is none.
fs::path FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The peer, copied into the work directory and installed with npm ci: the
// path of its script, or empty with the reason on standard error.
fs::path PreparePeer(const fs::path& base) {
  if (peerSource.empty()) return {};
  const fs::path node = FindOnPath("node"), npm = FindOnPath("npm");
  if (node.empty() || npm.empty()) {
    std::cerr << "peer row skipped: node and npm are needed on PATH\n";
    return {};
  }
  if (!fs::exists(peerSource / "sdk_peer.mjs") || !fs::exists(peerSource / "package-lock.json")) {
    std::cerr << "peer row skipped: " << peerSource << " holds no sdk_peer.mjs and package-lock.json\n";
    return {};
  }
  const fs::path dir = base / "peer";
  // Installed again only when its lock file changed.
  const auto readAll = [](const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  const bool installed = fs::exists(dir / "node_modules") &&
                         readAll(dir / "package-lock.json") == readAll(peerSource / "package-lock.json");
  fs::create_directories(dir);
  for (const char* file : {"sdk_peer.mjs", "package.json", "package-lock.json"}) {
    fs::remove(dir / file);
    fs::copy_file(peerSource / file, dir / file);
    fs::permissions(dir / file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  }
  if (installed) return dir / "sdk_peer.mjs";
  std::cerr << "installing the peer's packages (npm ci in " << dir << ")...\n";
  const std::string command = "cd '" + dir.string() + "' && npm ci --no-audit --no-fund > npm-ci.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::cerr << "peer row skipped: npm ci failed (no network to the npm registry?); see " << (dir / "npm-ci.log")
              << "\n";
    fs::remove_all(dir / "node_modules");
    return {};
  }
  return dir / "sdk_peer.mjs";
}

std::string WithThousands(int n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Full discovery, then -df with up to `byIdCount` of the IDs found.
void LatencyRegime(const fs::path& program, const fs::path& base, const LatencyCase& c, std::vector<Run>& runs) {
  const int vms = c.groups * c.vmsPerGroup;
  std::cerr << "latency regime: " << WithThousands(vms) << " VMs in " << WithThousands(c.groups) << " groups"
            << (c.onePage ? ", listings in one page" : "") << (c.pacingOff ? ", pacing off" : "") << "...\n";
  const auto generating = std::chrono::steady_clock::now();
  // Deferred: the simulator makes the records group by group as it indexes
  // them, so 100,000 machines never exist as one tree of JSON values.
  azd::sim::Scenario scenario = azd::sim::GenerateDeferred(c.groups, c.vmsPerGroup);
  scenario.latency = {static_cast<int>(kLatencyMs), static_cast<int>(kLatencyMs)};
  // No throttling, and answers that say so: with the nominal bucket size
  // the remaining-reads header would read 249 and make the client's pacer
  // hold back once more than 249 requests are in flight.
  scenario.throttle = {false, 1000000, 25};
  if (c.onePage) scenario.pageSizes = {0, 0, 0, 0, 0};
  azd::sim::ServerOptions options = Https();
  options.anyApiVersion = c.peer;  // the SDK's clients ask for newer versions of the same reads
  azd::sim::Simulator sim(scenario, options);
  if (!sim.Start()) {
    std::cerr << "the simulator did not start\n";
    return;
  }
  if (verbose) {
    std::fprintf(stderr, "  simulator ready in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - generating).count());
  }
  const std::string name = std::to_string(vms) + "-in-" + std::to_string(c.groups) + (c.onePage ? "-one-page" : "") +
                           (c.systemRoots ? "-system-roots" : "");
  const fs::path dir = PrepareWorkDir(base, "latency-" + name, program);
  WriteCredentials(dir / "credentials.json", scenario);
  fs::create_directories(dir / "out");
  std::map<std::string, std::string> env = SimulatorEnvironment(sim, dir);
  env[azd::kScanConcurrencyVariable] = std::to_string(scanConcurrency);
  if (c.pacingOff) env["AZD_ARM_READS_PER_SECOND"] = "0";
  if (c.systemRoots) {
    const fs::path roots = dir / "roots.pem";
    // Without a system bundle the row still runs, on the CA alone.
    std::ostringstream system;
    system << std::ifstream(kSystemBundle).rdbuf();
    std::ofstream(roots) << system.str() << sim.CaCertificatePem();
    env["SSL_CERT_FILE"] = roots.string();
  }
  const std::string regime = "latency " + std::to_string(static_cast<int>(kLatencyMs)) + " ms";
  std::string shape = WithThousands(vms) + " VMs in " + WithThousands(c.groups) + " groups";
  if (c.onePage) shape += ", one page";
  if (c.pacingOff) shape += ", no pacing";
  if (c.systemRoots) shape += ", system roots";
  const fs::path peerScript = c.peer ? PreparePeer(base) : fs::path();

  Process full = RunProgram(dir / "azure-discovery",
                            {"-c", (dir / "credentials.json").string(), "-o", (dir / "out").string()}, env,
                            dir / "full.log");
  PrintTimeline(sim, "full discovery");
  Requests requests = CountRequests(sim);
  runs.push_back({regime, "full discovery, " + shape, vms, CountRecords(dir / "out"), requests.total,
                  requests.throttled, full.wallSeconds, LatencyBound(requests, scanConcurrency), full.peakMiB,
                  full.cpuSeconds, c.fullTargetMiB, full.status});
  runs.back().tailSeconds = TailSeconds(sim, full);
  if (!peerScript.empty()) {
    fs::create_directories(dir / "peer-out");
    sim.ResetObservations();
    Process peer = RunProgram(FindOnPath("node"),
                              {peerScript.string(), "-c", (dir / "credentials.json").string(), "-o",
                               (dir / "peer-out").string(), "--concurrency", std::to_string(scanConcurrency),
                               "--ca", (dir / "ca.pem").string(), "--authority", sim.BaseUrl(), "--arm",
                               sim.BaseUrl(), "--stats", (dir / "peer-stats.json").string()},
                              env, dir / "peer.log");
    PrintTimeline(sim, "peer");
    requests = CountRequests(sim);
    runs.push_back({regime, "peer (Azure SDK for JavaScript), " + shape, vms, CountRecords(dir / "peer-out"),
                    requests.total, requests.throttled, peer.wallSeconds, LatencyBound(requests, scanConcurrency),
                    peer.peakMiB, peer.cpuSeconds, 0, peer.status});
    runs.back().tailSeconds = TailSeconds(sim, peer);
  }
  if (c.byIdCount == 0) return;

  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    if (entry.path().extension() == ".json") ids.push_back(entry.path().stem().string());
  }
  std::sort(ids.begin(), ids.end());
  if (static_cast<int>(ids.size()) > c.byIdCount) ids.resize(c.byIdCount);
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
  runs.push_back({regime, "-df " + WithThousands(static_cast<int>(ids.size())) + " IDs of " + WithThousands(vms),
                  static_cast<int>(ids.size()), CountRecords(dir / "by-id"), requests.total, requests.throttled,
                  byId.wallSeconds, LatencyBound(requests, kByIdConcurrency), byId.peakMiB, byId.cpuSeconds,
                  c.byIdTargetMiB, byId.status});
  runs.back().tailSeconds = TailSeconds(sim, byId);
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
  std::map<std::string, std::string> env = SimulatorEnvironment(sim, dir);
  env[azd::kScanConcurrencyVariable] = std::to_string(scanConcurrency);
  Process full = RunProgram(dir / "azure-discovery",
                            {"-c", (dir / "credentials.json").string(), "-o", (dir / "out").string()}, env,
                            dir / "full.log");
  PrintTimeline(sim, "throttled full discovery");
  const Requests requests = CountRequests(sim);
  // Reads that were answered 429 did not take a token from the bucket.
  const double served = static_cast<double>(requests.reads - requests.throttled);
  runs.push_back({"throttle 250 + 25/s",
                  "full discovery, " + WithThousands(groups * vmsPerGroup) + " VMs in " + WithThousands(groups) +
                      " groups",
                  groups * vmsPerGroup, CountRecords(dir / "out"), requests.total, requests.throttled,
                  full.wallSeconds, std::max(0.0, (served - 250) / 25.0), full.peakMiB, full.cpuSeconds, 0,
                  full.status});
}

const Run* FindRun(const std::vector<Run>& runs, const std::string& what) {
  for (const Run& r : runs) {
    if (r.what == what) return &r;
  }
  return nullptr;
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
                    "full discovery, " + WithThousands(groups * vmsPerGroup) + " VMs in " + WithThousands(groups) +
                        " groups",
                    groups * vmsPerGroup, CountRecords(dir / "out"), requests.total, requests.throttled,
                    full.wallSeconds, 0, full.peakMiB, full.cpuSeconds, 0, full.status});
  }
}

void PrintTable(const std::vector<Run>& runs) {
  std::printf("\n%-20s %-56s %13s %8s %5s %8s %8s %6s %7s %7s %9s %11s %4s %7s\n", "regime", "run", "found",
              "requests", "429s", "wall s", "bound s", "ratio", "CPU s", "CPU/1k", "peak MiB", "target MiB", "exit",
              "tail s");
  for (const Run& r : runs) {
    const std::string found = std::to_string(r.found) + "/" + std::to_string(r.vms);
    std::string target = "";
    if (r.targetMiB > 0) target = (r.peakMiB >= 0 && r.peakMiB < r.targetMiB ? "<" : "MISSED <") +
                                  std::to_string(static_cast<int>(r.targetMiB));
    char tail[32] = "";
    if (r.tailSeconds >= 0) std::snprintf(tail, sizeof tail, "%.3f", r.tailSeconds);
    std::printf("%-20s %-56s %13s %8llu %5llu %8.2f %8.2f %6.2f %7.2f %7.3f %9.1f %11s %4d %7s\n", r.regime.c_str(),
                r.what.c_str(), found.c_str(), static_cast<unsigned long long>(r.requests),
                static_cast<unsigned long long>(r.throttled), r.wallSeconds, r.boundSeconds,
                r.boundSeconds > 0 ? r.wallSeconds / r.boundSeconds : 0.0, r.cpuSeconds,
                r.vms > 0 ? r.cpuSeconds * 1000.0 / r.vms : 0.0, r.peakMiB, target.c_str(), r.exitStatus, tail);
  }
  // Memory per added machine, from the two sizes of the scale rows.
  const Run* small = FindRun(runs, "full discovery, 20,000 VMs in 200 groups, no pacing");
  const Run* large = FindRun(runs, "full discovery, 100,000 VMs in 1,000 groups, no pacing");
  if (small && large && large->vms > small->vms) {
    const double kibPerVm = (large->peakMiB - small->peakMiB) * 1024.0 / (large->vms - small->vms);
    std::printf("\npeak RSS growth per added VM (20,000 to 100,000 VMs): %.2f KiB (target < 3 KiB%s)\n", kibPerVm,
                kibPerVm < 3 ? "" : ", MISSED");
  }
  for (const Run& peer : runs) {
    const std::string prefix = "peer (Azure SDK for JavaScript), ";
    if (!peer.what.starts_with(prefix)) continue;
    const Run* ours = FindRun(runs, "full discovery, " + peer.what.substr(prefix.size()));
    if (!ours || ours->cpuSeconds <= 0 || ours->wallSeconds <= 0) continue;
    std::printf("\npeer / ours, %s: CPU %.2fx (target >= 4), wall %.2fx (target >= 2)\n",
                peer.what.substr(prefix.size()).c_str(), peer.cpuSeconds / ours->cpuSeconds,
                peer.wallSeconds / ours->wallSeconds);
  }
  std::printf(
      "\nbound, latency regime: (pages of the subscription-wide listings + (machine-list pages + gets + instance "
      "views) / the concurrency of a full discovery (%d unless the row says otherwise), / %d by ID) x %g ms\n",
      scanConcurrency, kByIdConcurrency, kLatencyMs);
  std::printf("bound, throttle regime: (reads served - 250) / 25 s\n");
  std::printf("no latency: the same run over http and https, no bound; every other run goes over https\n");
  std::printf("requests count sign-ins too; found = records written / VMs asked for; CPU = user + system seconds of "
              "the program, CPU/1k per 1,000 VMs\n");
  std::printf("tail: from the last answer the simulator served to the program's end (latency regime; target of a "
              "10,000-VM full discovery <= 0.15 s)\n");
}

// The 10,000-VM latency row and the throttle row at each concurrency.
void Sweep(const fs::path& program, const fs::path& work) {
  std::vector<Run> runs;
  for (int concurrency : {16, 32, 64, 128}) {
    scanConcurrency = concurrency;
    std::vector<Run> these;
    LatencyRegime(program, work, {.groups = 100, .vmsPerGroup = 100}, these);
    std::cerr << "throttle regime: 2,000 VMs in 20 groups (about 75 s)...\n";
    ThrottleRegime(program, work, 20, 100, these);
    for (Run& r : these) {
      r.what += ", concurrency " + std::to_string(concurrency);
      runs.push_back(std::move(r));
    }
  }
  scanConcurrency = static_cast<int>(azd::kDefaultScanConcurrency);
  PrintTable(runs);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::canonical("/proc/self/exe");
  fs::path program = self.parent_path().parent_path() / "azure-discovery";
  fs::path work = self.parent_path().parent_path() / "bench-work";
  std::string only;
  bool sweep = false;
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
    } else if (arg == "--concurrency" && i + 1 < argc) {
      scanConcurrency = std::atoi(argv[++i]);
      if (scanConcurrency < 1 || scanConcurrency > static_cast<int>(azd::kMaxScanConcurrency)) {
        std::cerr << "--concurrency takes 1 to " << azd::kMaxScanConcurrency << "\n";
        return 2;
      }
    } else if (arg == "--peer" && i + 1 < argc) {
      peerSource = fs::absolute(argv[++i]);
    } else if (arg == "--sweep") {
      sweep = true;
    } else {
      std::cerr << "usage: " << argv[0]
                << " [--program PATH] [--work DIR] [--only latency|scale|throttle|tls|peer] [--concurrency N] [--peer DIR]"
                   " [--sweep]"
                   " [--verbose]\n";
      return 2;
    }
  }
  if (!fs::exists(program)) {
    std::cerr << program << " does not exist; build it first\n";
    return 2;
  }
  program = fs::canonical(program);
  fs::create_directories(work);
  if (sweep) {
    Sweep(program, work);
    return 0;
  }

  std::vector<Run> runs;
  if (only.empty() || only == "latency") {
    LatencyRegime(program, work, {.groups = 100, .vmsPerGroup = 100, .byIdCount = 1000, .fullTargetMiB = 48}, runs);
    LatencyRegime(program, work, {.groups = 100, .vmsPerGroup = 100, .onePage = true, .fullTargetMiB = 80}, runs);
    LatencyRegime(program, work, {.groups = 100, .vmsPerGroup = 100, .systemRoots = true, .fullTargetMiB = 48}, runs);
    LatencyRegime(program, work, {.groups = 1000, .vmsPerGroup = 3, .byIdCount = 1000}, runs);
  }
  if (only.empty() || only == "peer") {
    if (peerSource.empty()) std::cerr << "peer row skipped: no --peer DIR given\n";
    LatencyRegime(program, work,
                  {.groups = 100, .vmsPerGroup = 100, .pacingOff = true, .fullTargetMiB = 48, .peer = true}, runs);
  }
  if (only.empty() || only == "scale") {
    LatencyRegime(program, work, {.groups = 200, .vmsPerGroup = 100, .pacingOff = true}, runs);
    LatencyRegime(program, work,
                  {.groups = 1000,
                   .vmsPerGroup = 100,
                   .byIdCount = 10000,
                   .pacingOff = true,
                   .fullTargetMiB = 384,
                   .byIdTargetMiB = 160},
                  runs);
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
