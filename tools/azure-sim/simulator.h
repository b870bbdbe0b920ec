// The Azure simulator: one loopback HTTP server that answers like the Azure
// sign-in service (token endpoint) and Azure Resource Manager (the seven read
// operations the back end uses), from a scenario of subscriptions, machines
// and networks. It exists for tests, the demo and the benchmarks; the file
// format and the conventions clients rely on are in README.md next to this
// header.
//
// Thread-safety: a Simulator may be configured (faults, throttling, latency,
// deletions) and read (request log, counters) from any thread while it serves.
// Start and Stop are called by the owner, from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace azd::sim {

// What a request asks for; the names are those of the request log, the
// counters and the "faults" of a scenario file (one row each in routes.h).
enum class Operation {
  Token,                  // POST /{tenant}/oauth2/v2.0/token
  ListResourceGroups,     // GET .../resourcegroups
  ListVirtualMachines,    // GET .../resourceGroups/{g}/providers/Microsoft.Compute/virtualMachines
  GetVirtualMachine,      // ... /{vm}
  GetInstanceView,        // ... /{vm}/instanceView
  ListNetworkInterfaces,  // GET .../providers/Microsoft.Network/networkInterfaces
  ListVirtualNetworks,    // ... virtualNetworks
  ListPublicIPAddresses,  // ... publicIPAddresses
  Unknown,                // anything else (answered 404); stays last
};
inline constexpr int kOperationCount = static_cast<int>(Operation::Unknown) + 1;
const char* OperationName(Operation op);
std::optional<Operation> OperationFromName(const std::string& name);

// A principal that may sign in. Exactly one of: clientSecret, certificatePem
// (client assertion signed by the matching private key), username+password.
struct Credential {
  std::string tenant;    // tenant ID or domain the token endpoint must name
  std::string clientId;  // for the password grant: the public client's ID
  std::string clientSecret;
  std::string certificatePem;
  std::string username;
  std::string password;
};

struct VirtualMachine {
  nlohmann::json body;          // the VM as Resource Manager returns it; "name" required
  nlohmann::json instanceView;  // the instance view body; null gives a running, provisioned default
};

struct ResourceGroup {
  std::string name;
  std::string location = "eastus";
  nlohmann::json tags;  // null or an object
  std::vector<VirtualMachine> virtualMachines;
};

// Records that Generate would make, made instead by the simulator itself
// when it indexes the scenario, one group at a time: as trees, a subscription
// of 100,000 machines would take gigabytes before being served.
struct GeneratedRecords {
  int groups = 0;
  int vmsPerGroup = 0;
  uint64_t seed = 1;
};

struct Subscription {
  std::string id;
  std::vector<ResourceGroup> resourceGroups;  // in listing order
  std::vector<nlohmann::json> networkInterfaces;
  std::vector<nlohmann::json> virtualNetworks;
  std::vector<nlohmann::json> publicIPAddresses;
  std::optional<GeneratedRecords> generated;  // served after the records above
};

// Records per page of each listing; 0 serves the whole listing in one page.
struct PageSizes {
  int resourceGroups = 100;
  int virtualMachines = 50;
  int networkInterfaces = 100;
  int virtualNetworks = 100;
  int publicIPAddresses = 100;
};

// An injected failure. A request matches when its operation (if given), page
// (list operations, 1-based, if not 0) and VM name (get and instance view,
// case-insensitive, if not empty) match. The first `count` matching requests
// fail (count < 0: all of them), in the order rules were added.
struct FaultRule {
  std::optional<Operation> operation;  // absent: every Resource Manager request
  int page = 0;
  std::string vmName;
  int status = 500;            // answered with an Azure error body of that status
  int retryAfterSeconds = 0;   // sent as Retry-After when > 0 (429 always sends one, at least 1)
  bool dropConnection = false; // send the status line and headers, then close without a body
  std::string body;            // when not empty, sent as it stands (with status) instead of an error body
  int count = -1;
  // Rules that alter a served answer instead of failing the request; status
  // is then unused. linkToPage (list operations): the page's nextLink names
  // that page (1: the listing's first URL, without a skip token), even on the
  // last page, so that a client can be led in a loop. padToBytes: the body
  // grows to at least that size with a "padding" text member. chunked: the
  // body is sent in chunks without Content-Length. endless (list operations):
  // every page links to the next one, past the end of the listing too, whose
  // pages are empty, so that a client never reaches a last page.
  int linkToPage = 0;
  size_t padToBytes = 0;
  bool chunked = false;
  bool endless = false;

  bool AltersAnswer() const { return linkToPage > 0 || padToBytes > 0 || chunked || endless; }
};

// Resource Manager read throttling: a token bucket per (subscription,
// principal) and a subscription-wide one 15 times as large.
struct ThrottleConfig {
  bool enabled = false;
  int bucketSize = 250;
  double refillPerSecond = 25;
};

struct Latency {
  int minMs = 0;
  int maxMs = 0;  // each request waits a uniform random time in [minMs, maxMs]
};

struct Scenario {
  std::vector<Credential> credentials;
  std::vector<Subscription> subscriptions;
  PageSizes pageSizes;
  int tokenLifetimeSeconds = 3599;
  Latency latency;
  ThrottleConfig throttle;
  std::vector<FaultRule> faults;
};

// Scenario files: see README.md. Relative "certificateFile" paths are taken
// from the scenario file's directory.
Result<Scenario> LoadScenario(const std::string& path);
Result<Scenario> ScenarioFromJSON(const nlohmann::json& document, const std::string& baseDir = ".");
nlohmann::json ScenarioToJSON(const Scenario& scenario);

// A synthetic subscription of `groups` resource groups with `vmsPerGroup`
// machines each (one or two NICs, a virtual network per group, some public
// IPs), with the demo's tenant, subscription and credentials (README.md).
// The same arguments give the same scenario.
Scenario Generate(int groups, int vmsPerGroup, uint64_t seed = 1);

// The same scenario with its subscription's records left to the simulator
// (Subscription::generated): for large subscriptions.
Scenario GenerateDeferred(int groups, int vmsPerGroup, uint64_t seed = 1);

// One generated resource group: its machines and the network records made
// along with them, as compact JSON text.
struct GeneratedGroup {
  struct Machine {
    std::string name;
    std::string body;
    std::string instanceView;
  };
  std::string name;
  std::string location;
  std::vector<Machine> machines;
  std::vector<std::string> networkInterfaces;
  std::vector<std::string> virtualNetworks;
  std::vector<std::string> publicIPAddresses;
};
// Makes the groups of Generate in order and hands each over as it is made.
void GenerateGroups(const GeneratedRecords& what, const std::function<void(GeneratedGroup&&)>& take);

// A self-signed RSA certificate and its private key (PEM), for tests of the
// client-assertion grant.
struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};
TestCertificate MakeTestCertificate(const std::string& commonName = "azure-sim test");

struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  Operation operation = Operation::Unknown;
  int status = 0;     // 0: connection dropped
  int64_t startMs = 0;  // Unix time in milliseconds
  double durationMs = 0;
};

struct OperationCounters {
  uint64_t requests = 0;
  uint64_t throttled = 0;  // 429 answers, from the bucket or injected
  uint64_t failed = 0;     // other answers that are not 200, drops included
};

struct ServerOptions {
  int port = 0;              // 0: any free port
  int threads = 512;         // one per open connection; keep-alive holds a thread
  std::string requestLogFile;  // JSONL, appended, when not empty
  // HTTPS instead of plain HTTP. Without certificate files, Start makes a CA
  // and a certificate for 127.0.0.1 and localhost signed by it.
  bool tls = false;
  std::string tlsCertificateFile;  // PEM, the server's certificate first, then any intermediates
  std::string tlsKeyFile;          // PEM private key of that certificate
  // Any api-version a request names is served as the routes' own: for
  // clients pinned to other versions of the same reads (the Azure SDKs).
  bool anyApiVersion = false;
};

class Simulator {
 public:
  explicit Simulator(Scenario scenario, ServerOptions options = {});
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; gives the bound port.
  Result<int> Start();
  void Stop();
  int Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT", or https with tls
  // PEM of the CA that Start made for tls; empty when it made none.
  const std::string& CaCertificatePem() const;

  void SetLatency(Latency latency);
  void SetThrottle(ThrottleConfig config);  // resets the buckets
  void SetTokenLifetime(int seconds);       // for tokens issued from now on
  void AddFault(FaultRule rule);
  void ClearFaults();

  // Shorthands for AddFault.
  void FailPage(Operation listing, int page, int status, int count = -1);
  void ThrottleFirst(int count, int retryAfterSeconds, std::optional<Operation> op = std::nullopt);
  void FailBurst(int status, int count, std::optional<Operation> op = std::nullopt);
  void DropConnections(int count, std::optional<Operation> op = std::nullopt);
  void FailVirtualMachine(Operation getOrInstanceView, const std::string& vmName, int status, int count = -1);

  // Removes the VM from its group's listing, get and instance view; false when
  // there is no such VM. Names are case-insensitive.
  bool DeleteVirtualMachine(const std::string& subscriptionId, const std::string& group, const std::string& vmName);

  std::vector<RequestRecord> RequestLog() const;
  std::map<Operation, OperationCounters> Counters() const;
  OperationCounters Totals() const;
  void ResetObservations();  // clears the request log and the counters

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace azd::sim
