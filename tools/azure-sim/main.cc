// azure-sim: serves a scenario (or a generated one) on 127.0.0.1 until SIGINT
// or SIGTERM (on Windows: Ctrl-C, Ctrl-Break or the console's closing), or
// writes a generated scenario to a file. Usage in README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "tools/azure-sim/routes.h"
#include "tools/azure-sim/simulator.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: azure-sim --scenario FILE [--port N] [--latency-ms X | --latency-ms MIN-MAX] [--throttle]\n"
               "                 [--bucket N] [--refill R] [--request-log FILE.jsonl] [--threads N] [--any-api-version]\n"
               "                 [--tls [--ca-out FILE | --tls-cert FILE --tls-key FILE]] [--page-size [LISTING=]N]...\n"
               "       azure-sim --generate GROUPS VMS_PER_GROUP [--seed S] [--out FILE | serving options]\n"
               "LISTING: resourceGroups, virtualMachines, networkInterfaces, virtualNetworks or publicIPAddresses;\n"
               "N = 0 serves the whole listing in one page\n");
  return 2;
}

bool ParseInt(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 1000000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// Where the CA certificate made at start is written for clients to trust:
// the file asked for, else ca.pem in a private directory of its own that
// goes away with the simulator (a file it made itself, nothing else).
class CaFile {
 public:
  CaFile() = default;
  CaFile(const CaFile&) = delete;
  CaFile& operator=(const CaFile&) = delete;
  ~CaFile() {
    if (madeDir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(madeDir_ + "/ca.pem", ignored);
    // Removed only when empty: a file someone else put there stays.
    std::filesystem::remove(madeDir_, ignored);
  }

  azd::Result<std::string> Write(const std::string& asked, const std::string& pem) {
    std::string path = asked;
    if (path.empty()) {
      if (!MakeDirectory()) return azd::Fail("cannot make a directory for the CA certificate");
      path = madeDir_ + "/ca.pem";
    }
    std::ofstream out(path, std::ios::trunc);
    out << pem;
    if (!out.flush()) return azd::Fail("cannot write the CA certificate to " + path);
    return path;
  }

 private:
#ifdef _WIN32
  // Windows has no mkdtemp: a random name in the temporary folder, taken
  // only by the call that creates it. The folder inherits the user's
  // profile's access, which keeps other users out.
  bool MakeDirectory() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return false;
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::filesystem::path dir = base / ("azure-sim-" + std::to_string(random() % 1000000000));
      if (std::filesystem::create_directory(dir, error)) {
        madeDir_ = dir.generic_string();
        return true;
      }
      if (error) return false;  // not an existing name: a failure no other name cures
    }
    return false;
  }
#else
  bool MakeDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/azure-sim-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    madeDir_ = pattern;
    return true;
  }
#endif

  std::string madeDir_;  // the directory made for ca.pem; empty when the caller chose the file
};

#ifdef _WIN32
// Set by the console's handler, which Windows runs on a thread of its own;
// the main thread waits for it and stops the server. An event, not a
// std::binary_semaphore: MinGW's libstdc++ 12 can lose the wake-up of the
// latter, and the simulator would then never stop.
HANDLE stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI OnConsoleControl(DWORD) {
  ::SetEvent(stopRequested);
  // Closing the console ends the process when the handler returns: give
  // the main thread the time to stop the server and remove the CA file.
  ::Sleep(INFINITE);
  return TRUE;
}
#endif

// "N" sets every listing's page size, "LISTING=N" one listing's.
bool ParsePageSize(const std::string& text, azd::sim::PageSizes& sizes) {
  const size_t equals = text.find('=');
  int size = 0;
  if (!ParseInt(text.substr(equals == std::string::npos ? 0 : equals + 1).c_str(), &size)) return false;
  const bool every = equals == std::string::npos;
  const std::string listing = every ? "" : text.substr(0, equals);
  int* field = nullptr;
  for (const azd::sim::RouteRow& row : azd::sim::Routes()) {
    if (!row.IsList()) continue;
    if (every) sizes.*row.pageSize = size;
    else if (listing == row.pageSizeKey) field = &(sizes.*row.pageSize);
  }
  if (every) return true;
  if (field == nullptr) return false;
  *field = size;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace azd::sim;
  std::string scenarioFile, outFile, caOutFile;
  int groups = -1, vmsPerGroup = -1, seed = 1;
  ServerOptions options;
  std::optional<Latency> latency;
  bool throttleOn = false;
  std::optional<int> bucket;
  std::optional<double> refill;
  std::vector<std::string> pageSizes;  // applied in order once the scenario is known
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto nextInt = [&](int* out) {
      const char* v = next();
      return v && ParseInt(v, out);
    };
    if (arg == "--scenario") {
      const char* v = next();
      if (!v) return Usage();
      scenarioFile = v;
    } else if (arg == "--generate") {
      if (!nextInt(&groups) || !nextInt(&vmsPerGroup)) return Usage();
    } else if (arg == "--seed") {
      if (!nextInt(&seed)) return Usage();
    } else if (arg == "--out") {
      const char* v = next();
      if (!v) return Usage();
      outFile = v;
    } else if (arg == "--port") {
      if (!nextInt(&options.port)) return Usage();
    } else if (arg == "--threads") {
      if (!nextInt(&options.threads) || options.threads < 1) return Usage();
    } else if (arg == "--request-log") {
      const char* v = next();
      if (!v) return Usage();
      options.requestLogFile = v;
    } else if (arg == "--latency-ms") {
      const char* v = next();
      if (!v) return Usage();
      std::string text = v;
      Latency l;
      auto dash = text.find('-');
      if (!ParseInt(text.substr(0, dash).c_str(), &l.minMs)) return Usage();
      l.maxMs = l.minMs;
      if (dash != std::string::npos && (!ParseInt(text.substr(dash + 1).c_str(), &l.maxMs) || l.maxMs < l.minMs))
        return Usage();
      latency = l;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--any-api-version") {
      options.anyApiVersion = true;
    } else if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--ca-out") {
      const char* v = next();
      if (!v || !*v) return Usage();
      (arg == "--tls-cert" ? options.tlsCertificateFile : arg == "--tls-key" ? options.tlsKeyFile : caOutFile) = v;
    } else if (arg == "--page-size") {
      const char* v = next();
      PageSizes check;
      if (!v || !ParsePageSize(v, check)) return Usage();
      pageSizes.push_back(v);
    } else if (arg == "--throttle") {
      throttleOn = true;
    } else if (arg == "--bucket") {
      int n = 0;
      if (!nextInt(&n) || n < 1) return Usage();
      bucket = n;
    } else if (arg == "--refill") {
      const char* v = next();
      if (!v || std::atof(v) <= 0) return Usage();
      refill = std::atof(v);
    } else {
      return Usage();
    }
  }
  if (scenarioFile.empty() == (groups < 0)) return Usage();
  const bool givenCertificate = !options.tlsCertificateFile.empty() || !options.tlsKeyFile.empty();
  if ((givenCertificate || !caOutFile.empty()) && !options.tls) return Usage();
  if (givenCertificate && (options.tlsCertificateFile.empty() || options.tlsKeyFile.empty() || !caOutFile.empty()))
    return Usage();

  Scenario scenario;
  if (groups >= 0 && !outFile.empty()) {
    scenario = Generate(groups, vmsPerGroup, static_cast<uint64_t>(seed));
    for (const std::string& text : pageSizes) ParsePageSize(text, scenario.pageSizes);
    std::ofstream out(outFile);
    out << ScenarioToJSON(scenario).dump(1, '\t') << '\n';
    if (!out.flush()) {
      std::fprintf(stderr, "azure-sim: cannot write %s\n", outFile.c_str());
      return 1;
    }
    return 0;
  }
  if (groups >= 0) {
    // Served straight from the generator: no tree of the whole subscription.
    scenario = GenerateDeferred(groups, vmsPerGroup, static_cast<uint64_t>(seed));
  } else {
    auto loaded = LoadScenario(scenarioFile);
    if (!loaded) {
      std::fprintf(stderr, "azure-sim: %s\n", loaded.error().message.c_str());
      return 1;
    }
    scenario = std::move(*loaded);
  }
  for (const std::string& text : pageSizes) ParsePageSize(text, scenario.pageSizes);
  if (latency) scenario.latency = *latency;
  if (throttleOn) scenario.throttle.enabled = true;
  if (bucket) scenario.throttle.bucketSize = *bucket;
  if (refill) scenario.throttle.refillPerSecond = *refill;

#ifdef _WIN32
  ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
#else
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
#endif

  Simulator simulator(std::move(scenario), options);
  auto port = simulator.Start();
  if (!port) {
    std::fprintf(stderr, "azure-sim: %s\n", port.error().message.c_str());
    return 1;
  }
  // The CA file exists before the base URL is printed: a client that waits
  // for that line may use the file at once.
  CaFile ca;
  std::string caPath;
  if (!simulator.CaCertificatePem().empty()) {
    auto written = ca.Write(caOutFile, simulator.CaCertificatePem());
    if (!written) {
      std::fprintf(stderr, "azure-sim: %s\n", written.error().message.c_str());
      return 1;
    }
    caPath = *written;
  }
  std::cout << simulator.BaseUrl() << std::endl;
  if (!caPath.empty()) std::cout << "CA certificate: " << caPath << std::endl;
#ifdef _WIN32
  ::WaitForSingleObject(stopRequested, INFINITE);
#else
  int signal = 0;
  sigwait(&stopSignals, &signal);
#endif
  simulator.Stop();
  return 0;
}
