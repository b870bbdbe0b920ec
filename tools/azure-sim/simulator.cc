// The simulator's HTTP server: sign-in, the Resource Manager reads, paging,
// throttling, fault injection and the request log.
#include "tools/azure-sim/simulator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
// On Windows httplib.h is the whole library, compiled into this file, so
// its listen() asks for the queue this macro names (kListenBacklog below).
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#endif
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "azure-plugin/arm/clouds.h"
#include "azure-plugin/arm/http.h"
#include "base/ascii.h"
#include "base/mutex.h"
#include "tools/azure-sim/client_assertion.h"
#include "tools/azure-sim/routes.h"
#include "tools/azure-sim/tls_certificates.h"

namespace azd::sim {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
// The listening socket's queue of handshakes not yet accepted.
constexpr int kListenBacklog = 1024;
#ifdef _WIN32
// The two values must stay equal: on Windows the macro alone sets the depth of the queue, because
// the second listen() call in Start is compiled only for other platforms.
static_assert(CPPHTTPLIB_LISTEN_BACKLOG == kListenBacklog);
#endif

// Without copies: group and VM lookups compare against every name of a
// subscription under the simulator's lock.
bool IEquals(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

// One generator per thread, seeded on its first use there, so the server's workers draw random
// numbers without a lock. The sequence differs from run to run.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// Builds a random GUID from two 64-bit draws. The literal 4 that opens the third group marks
// version 4, and OR-ing 0x8000 onto 14 random bits makes the fourth group start with 8, 9, a or b,
// as the variant field requires. The buffer holds 36 characters and the terminator.
std::string RandomGuid() {
  uint64_t a = Rng()(), b = Rng()();
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

// Formats the current UTC time with a strftime pattern. The result must fit in 64 bytes including
// the terminator. The reentrant forms of gmtime are used because requests run on several threads;
// the Windows one takes its arguments in the opposite order.
std::string UtcNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// Wall-clock time for the log's start stamps. Durations and expiries use the steady Clock instead,
// so a change of the system time does not disturb them.
int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds the error envelope of Resource Manager, an "error" object with code and message. Going
// through json escapes quotes and control characters that come from the request's path or
// parameters.
std::string ArmError(const std::string& code, const std::string& message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// The error code for an injected failure whose rule brings no body of its own. A status outside
// the list is still sent as it is, only with the generic code.
const char* CodeForStatus(int status) {
  switch (status) {
    case 400: return "BadRequest";
    case 403: return "AuthorizationFailed";
    case 404: return "ResourceNotFound";
    case 409: return "Conflict";
    case 429: return "SubscriptionRequestsThrottled";
    case 500: return "InternalServerError";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 504: return "GatewayTimeout";
    default: return "InjectedFault";
  }
}

// The Resource Manager scopes of every cloud the client knows, with and
// without the double slash that the audience's own trailing slash produces;
// a cloud's Resource Manager endpoint followed by "/" counts as an audience.
bool IsResourceManagerScope(const std::string& scope) {
  for (const arm::CloudConfiguration& cloud : arm::KnownClouds()) {
    for (const std::string& audience : {cloud.audience, cloud.resourceManagerEndpoint + "/"}) {
      if (scope == audience + "/.default" || scope == audience + ".default") return true;
    }
  }
  return false;
}

// A virtual machine as two finished JSON texts: bodyText answers the read of the machine and its
// place in a listing, viewText answers the instance view. The name is kept apart so that a lookup
// needs no parsing.
struct VmEntry {
  std::string name;
  std::string bodyText;
  std::string viewText;
};

struct GroupEntry {
  std::string name;
  std::string bodyText;
  std::vector<VmEntry> vms;
};

// One subscription's records, in listing order. That order matters, because a skip token is an
// index into one of these vectors.
struct SubscriptionEntry {
  std::string id;
  std::vector<GroupEntry> groups;
  // Serialised JSON records, each pasted unchanged into a page's "value" array.
  std::vector<std::string> nics, vnets, publicIps;
};

// A token bucket that is brought up to date only when a request touches it: Throttle adds what has
// accrued since `last`. Tokens are fractional, so a slow refill is not lost between two close
// requests.
struct Bucket {
  double tokens = 0;
  Clock::time_point last;
};

// What a bearer token stands for: the lower-cased client ID or user name that signed in, which
// also selects the throttling bucket, and the moment from which HandleArm refuses it.
struct IssuedToken {
  std::string principal;
  Clock::time_point expires;
};

// A response as the handlers build it, before httplib sees it. Send turns it into a real response.
// When `drop` is set, the status and body are ignored.
struct Answer {
  int status = 200;
  std::string body;
  bool drop = false;
  bool chunked = false;  // sent without Content-Length
};

// A "padding" member that grows a JSON object body to at least `bytes`.
void Pad(std::string& body, size_t bytes) {
  constexpr std::string_view kMember = "\"padding\":\"\"";
  // Leaves alone a body that is long enough already or does not end as an object, such as a rule's
  // plain text; inserting a member there would be meaningless.
  if (body.size() >= bytes || body.empty() || body.back() != '}') return;
  const bool empty = body == "{}";
  const size_t fixed = kMember.size() + (empty ? 0 : 1);
  // Works out the filler so that the total comes out exact. A 7-byte {"a":1} padded to 30 needs a
  // comma and the 12-byte member, so 30 - 7 - 13 = 10 filler characters. When the target is closer
  // than the member itself is long, the filler is empty and the body ends up somewhat larger than
  // asked.
  const size_t fill = bytes > body.size() + fixed ? bytes - body.size() - fixed : 0;
  body.pop_back();
  if (!empty) body += ',';
  body += "\"padding\":\"";
  body.append(fill, 'x');
  body += "\"}";
}

// What an altering fault rule does to a built answer (its nextLink is done
// while the page is built).
void Alter(Answer& answer, const FaultRule& rule) {
  if (rule.padToBytes > 0) Pad(answer.body, rule.padToBytes);
  answer.chunked = rule.chunked;
}

// Sends the answer, or drops the connection after the headers.
void Send(const Answer& answer, httplib::Response& res) {
  if (answer.drop) {
    res.status = 200;
    // Announces 1024 bytes of content and then has the provider report failure at the first call,
    // so httplib closes the connection with the promised body undelivered. The client sees a
    // broken transfer, not an HTTP error.
    res.set_content_provider(1024, kJsonType, [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.status = answer.status;
  if (!answer.chunked) {
    res.set_content(answer.body, kJsonType);
    return;
  }
  // The provider runs after the handler has returned, when the Answer is gone, so the text moves
  // into shared storage that the callback keeps alive.
  auto body = std::make_shared<const std::string>(answer.body);
  // httplib calls this repeatedly with the number of bytes sent so far. A body of 150,000 bytes
  // leaves as 65,536, 65,536 and 18,928 bytes; the next call finds the offset at the end and
  // finishes the stream. An empty body finishes on the first call.
  res.set_chunked_content_provider(kJsonType, [body](size_t offset, httplib::DataSink& sink) {
    constexpr size_t kChunk = 64 * 1024;
    if (offset < body->size()) {
      return sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
    }
    sink.done();
    return true;
  });
}

}  // namespace

// All of the simulator's data, shared between the server's worker threads and the thread that
// drives the Simulator. The fields without a guard are filled in by the constructor or Start
// before requests arrive; the rest belong to the mutex named on them. No method here holds two of
// the mutexes at once, so there is no lock order to keep.
struct Simulator::State {
  ServerOptions options;
  std::vector<Credential> credentials;
  std::vector<RegisteredCertificate> certificates;
  std::string setupError;  // a certificate that would not parse; Start reports it
  PageSizes pageSizes;

  // Requests read subscriptions, DeleteVirtualMachine writes it.
  mutable SharedMutex dataMutex;
  // Index lower-cases the key and lookups must do the same, since IDs in request paths may come in
  // any case.
  std::unordered_map<std::string, SubscriptionEntry> subscriptions GUARDED_BY(dataMutex);  // key: lower-case ID

  Mutex tokenMutex;
  // Keyed by the access token text. Expired entries stay until the next successful sign-in sweeps
  // them out.
  std::unordered_map<std::string, IssuedToken> tokens GUARDED_BY(tokenMutex);
  int tokenLifetimeSeconds GUARDED_BY(tokenMutex) = 3599;

  Mutex configMutex;
  Latency latency GUARDED_BY(configMutex);
  std::vector<FaultRule> faults GUARDED_BY(configMutex);

  Mutex throttleMutex;
  ThrottleConfig throttle GUARDED_BY(throttleMutex);
  // (subscription, principal)
  std::map<std::pair<std::string, std::string>, Bucket> principalBuckets GUARDED_BY(throttleMutex);
  std::map<std::string, Bucket> subscriptionBuckets GUARDED_BY(throttleMutex);

  mutable Mutex logMutex;
  std::vector<RequestRecord> log GUARDED_BY(logMutex);
  // Opened by Start when a log file is configured. Record tests is_open, so without one only the
  // in-memory log is kept.
  std::ofstream logFile GUARDED_BY(logMutex);
  // Indexed by the numeric value of Operation, so those values must lie between 0 and
  // kOperationCount - 1.
  std::array<OperationCounters, kOperationCount> counters GUARDED_BY(logMutex){};

  std::unique_ptr<httplib::Server> server;  // made by Start: plain or TLS
  std::string caCertificatePem;             // of the CA made by Start, when it made one
  std::thread serverThread;
  // Set by the server thread when its listen loop returns, so that Start can tell a loop that has
  // failed from one that has not begun and does not wait for ever.
  std::atomic<bool> listenEnded{false};
  // The port actually bound, which differs from the configured one when that is 0.
  int port = 0;

  void Index(const Scenario& scenario);
  void HandleToken(const httplib::Request& req, httplib::Response& res);
  void HandleOpenIdConfiguration(const httplib::Request& req, httplib::Response& res);
  void HandleArm(const httplib::Request& req, httplib::Response& res);
  Answer SignIn(const httplib::Request& req, const std::string& tenant);
  std::optional<FaultRule> TakeFault(Operation op, int page, const std::string& vm);
  void Throttle(const std::string& subscription, const std::string& principal, httplib::Response& res,
                int* retryAfter);
  void Record(const httplib::Request& req, Operation op, int status, Clock::time_point start);
  void Delay();
  // Scheme and authority of this server as the client reached it.
  std::string Origin(const httplib::Request& req) const {
    // Taken from the Host header, so links in answers lead back through whatever name and port the
    // client used, not a fixed 127.0.0.1.
    return (options.tls ? "https://" : "http://") + req.get_header_value("Host");
  }
  Result<std::unique_ptr<httplib::Server>> NewServer();
};

namespace {

// The JSON of one resource group. Null tags leave the member out altogether; an empty object is
// kept as empty tags.
std::string GroupBodyText(const std::string& subPath, const std::string& name, const std::string& location,
                          const json& tags) {
  json body = {{"id", subPath + "/resourceGroups/" + name},
               {"name", name},
               {"type", "Microsoft.Resources/resourceGroups"},
               {"location", location}};
  if (!tags.is_null()) body["tags"] = tags;
  body["properties"] = {{"provisioningState", "Succeeded"}};
  return body.dump();
}

// A group's records, serialised once so that answers are only concatenated.
GroupEntry IndexGroup(const std::string& subPath, const ResourceGroup& g) {
  GroupEntry group;
  group.name = g.name;
  group.bodyText = GroupBodyText(subPath, g.name, g.location, g.tags);
  for (const VirtualMachine& vm : g.virtualMachines) {
    // A copy, because the members the scenario left out are filled in below and the scenario
    // itself stays as given.
    json vmBody = vm.body;
    // The name is required: a body without a string name makes get throw, which ends the
    // construction of the simulator. ID and type are optional and derived when absent.
    const std::string name = vmBody["name"].get<std::string>();
    if (!vmBody.contains("id"))
      vmBody["id"] = subPath + "/resourceGroups/" + g.name + "/providers/Microsoft.Compute/virtualMachines/" + name;
    if (!vmBody.contains("type")) vmBody["type"] = "Microsoft.Compute/virtualMachines";
    json view = vm.instanceView;
    // A machine without a scenario view is reported as provisioned and running. The time is fixed,
    // so the same scenario gives the same text on each run.
    if (view.is_null())
      view = {{"statuses",
               {{{"code", "ProvisioningState/succeeded"},
                 {"level", "Info"},
                 {"displayStatus", "Provisioning succeeded"},
                 {"time", "2024-01-01T00:00:00+00:00"}},
                {{"code", "PowerState/running"}, {"level", "Info"}, {"displayStatus", "VM running"}}}}};
    group.vms.push_back({name, vmBody.dump(), view.dump()});
  }
  return group;
}

void AppendDumped(std::vector<std::string>& into, const std::vector<json>& records) {
  for (const json& r : records) into.push_back(r.dump());
}

// Moves the texts instead of copying them, which counts with large generated scenarios. The source
// vector keeps its length but its strings are spent.
void AppendMoved(std::vector<std::string>& into, std::vector<std::string>& records) {
  for (std::string& r : records) into.push_back(std::move(r));
}

}  // namespace

// Turns the scenario into the serialised records that HandleArm serves. Explicit groups come first
// and generated ones after them, which fixes their positions in the listings. If two subscriptions
// have IDs that differ only in case, the later one replaces the earlier.
void Simulator::State::Index(const Scenario& scenario) {
  for (const Subscription& sub : scenario.subscriptions) {
    SubscriptionEntry entry;
    entry.id = sub.id;
    const std::string subPath = "/subscriptions/" + sub.id;
    for (const ResourceGroup& g : sub.resourceGroups) entry.groups.push_back(IndexGroup(subPath, g));
    AppendDumped(entry.nics, sub.networkInterfaces);
    AppendDumped(entry.vnets, sub.virtualNetworks);
    AppendDumped(entry.publicIps, sub.publicIPAddresses);
    if (sub.generated) {
      // Kept as generated: no tree of JSON values is made at all.
      GenerateGroups(*sub.generated, [&](GeneratedGroup&& made) {
        GroupEntry group;
        // The name is copied, not moved, because the next line still needs it to build the group's
        // ID.
        group.name = made.name;
        group.bodyText = GroupBodyText(subPath, made.name, made.location, nullptr);
        for (GeneratedGroup::Machine& machine : made.machines) {
          group.vms.push_back({std::move(machine.name), std::move(machine.body), std::move(machine.instanceView)});
        }
        entry.groups.push_back(std::move(group));
        AppendMoved(entry.nics, made.networkInterfaces);
        AppendMoved(entry.vnets, made.virtualNetworks);
        AppendMoved(entry.publicIps, made.publicIPAddresses);
      });
    }
    // Taken only for the insertion; the slow work of building the entry happens on a local object
    // outside the lock.
    WriterLock lock(dataMutex);
    subscriptions[LowerAscii(sub.id)] = std::move(entry);
  }
}

// Holds a request back for a random time within the configured range. The settings are copied
// under the lock and the sleep comes after it, otherwise simultaneous requests would wait one
// after another instead of side by side.
void Simulator::State::Delay() {
  Latency l;
  {
    MutexLock lock(configMutex);
    l = latency;
  }
  int ms = l.minMs;
  // The +1 makes the upper bound reachable: 20 to 50 ms gives a remainder by 31, so 0 to 30 is
  // added. A maximum at or below the minimum means a constant delay of the minimum.
  if (l.maxMs > l.minMs) ms += static_cast<int>(Rng()() % static_cast<uint64_t>(l.maxMs - l.minMs + 1));
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Finds the first rule that fits the request and uses up one of its shots. Finding and counting
// down happen under one lock, so a rule with count 3 hits exactly three requests even when many
// arrive together. Rules are tried in the order they were added.
std::optional<FaultRule> Simulator::State::TakeFault(Operation op, int page, const std::string& vm) {
  MutexLock lock(configMutex);
  for (FaultRule& rule : faults) {
    // A spent rule stays in the list but is passed over, which lets a later rule for the same
    // operation take its turn. A negative count is not decremented below and so does not run out.
    if (rule.count == 0) continue;
    // A rule that names an operation fits only that one. A rule without one fits the Resource
    // Manager requests but not sign-in, so a general burst of failures does not stop clients from
    // getting a token.
    if (rule.operation ? *rule.operation != op : op == Operation::Token) continue;
    // Page 0 in a rule means any page. Requests that are not listings pass page 0 and so do not
    // match a rule that names a page.
    if (rule.page != 0 && rule.page != page) continue;
    if (!rule.vmName.empty() && !IEquals(rule.vmName, vm)) continue;
    if (rule.count > 0) --rule.count;
    return rule;
  }
  return std::nullopt;
}

// Sets the remaining-reads headers; a positive *retryAfter means the request
// is refused for that many seconds.
void Simulator::State::Throttle(const std::string& subscription, const std::string& principal,
                                httplib::Response& res, int* retryAfter) {
  MutexLock lock(throttleMutex);
  // Two budgets apply: one for each principal in a subscription, and one of fifteen times the size
  // that all its principals share.
  const double size = throttle.bucketSize, globalSize = 15.0 * throttle.bucketSize;
  *retryAfter = 0;
  // The buckets are not touched in this mode. With a bucket size of 250 the headers always say 249
  // and 3749.
  if (!throttle.enabled) {
    // An unlimited budget: report a full bucket so that pacing clients do not slow down.
    res.set_header("x-ms-ratelimit-remaining-subscription-reads", std::to_string(throttle.bucketSize - 1));
    res.set_header("x-ms-ratelimit-remaining-subscription-global-reads",
                   std::to_string(static_cast<long long>(globalSize) - 1));
    return;
  }
  const auto now = Clock::now();
  // Adds the tokens earned since the last visit, capped at the capacity. A fresh bucket starts
  // full, since its `last` holds no meaningful time yet. For example, 2 tokens, 3 seconds and a
  // rate of 10 give 32, or 25 if that is the capacity.
  auto refill = [&](Bucket& b, double capacity, double rate, bool fresh) {
    if (fresh) {
      b.tokens = capacity;
    } else {
      b.tokens = std::min(capacity, b.tokens + std::chrono::duration<double>(now - b.last).count() * rate);
    }
    b.last = now;
  };
  auto key = std::make_pair(LowerAscii(subscription), principal);
  // Must be asked before the operator[] calls below, which insert the missing entry and would make
  // a new bucket look like an old, empty one.
  bool freshPrincipal = !principalBuckets.contains(key);
  bool freshGlobal = !subscriptionBuckets.contains(key.first);
  Bucket& mine = principalBuckets[key];
  Bucket& global = subscriptionBuckets[key.first];
  refill(mine, size, throttle.refillPerSecond, freshPrincipal);
  refill(global, globalSize, 15.0 * throttle.refillPerSecond, freshGlobal);
  // A request costs one token from both buckets or from neither, so a refused one does not drain
  // the budget that still had room.
  if (mine.tokens >= 1 && global.tokens >= 1) {
    mine.tokens -= 1;
    global.tokens -= 1;
  } else {
    // The wait is set by the bucket that needs longer. The shared one refills fifteen times as
    // fast, so its shortage is divided by 15 to be measured at the principal's rate. With 0.25
    // tokens left, a full shared bucket and 0.25 tokens a second, 0.75 is missing and the client
    // is told 3 seconds. The result is at least 1, because 0 would mean not refused.
    double missing = std::max(1 - mine.tokens, (1 - global.tokens) / 15.0);
    *retryAfter = std::max(1, static_cast<int>(std::ceil(missing / throttle.refillPerSecond)));
  }
  res.set_header("x-ms-ratelimit-remaining-subscription-reads",
                 std::to_string(static_cast<long long>(std::floor(mine.tokens))));
  res.set_header("x-ms-ratelimit-remaining-subscription-global-reads",
                 std::to_string(static_cast<long long>(std::floor(global.tokens))));
}

// Notes a handled request in the counters, the in-memory log and the log file. The handlers call
// it after Send, which only fills in the response, so the duration covers the delay and the
// handling but not the transfer of the body.
void Simulator::State::Record(const httplib::Request& req, Operation op, int status, Clock::time_point start) {
  RequestRecord r;
  r.method = req.method;
  r.path = req.path;
  // The query is cut from the raw target, so the log shows it still percent-encoded, as the client
  // sent it.
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.operation = op;
  r.status = status;
  r.durationMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The start was taken on the steady clock, which has no calendar meaning, so the wall-clock
  // start is now minus the duration.
  r.startMs = UnixMs() - static_cast<int64_t>(r.durationMs);
  MutexLock lock(logMutex);
  OperationCounters& c = counters[static_cast<int>(op)];
  ++c.requests;
  // Throttled and failed exclude each other. A dropped connection is passed in as status 0 and
  // therefore counts as failed.
  if (status == 429) ++c.throttled;
  else if (status != 200) ++c.failed;
  // One JSON object per line, flushed at once so that a reader following the file sees the request
  // without delay. Writing under the log's mutex keeps lines whole and in the same order as the
  // in-memory log.
  if (logFile.is_open()) {
    logFile << json{{"method", r.method},         {"path", r.path},     {"query", r.query},
                    {"operation", OperationName(op)}, {"status", r.status}, {"startMs", r.startMs},
                    {"durationMs", r.durationMs}}
                   .dump()
            << '\n'
            << std::flush;
  }
  log.push_back(std::move(r));
}

namespace {

// The sign-in service's error shape.
Answer AadError(int status, const std::string& error, int code, const std::string& description) {
  // Each value is made once and used twice, since the description repeats the IDs and the time
  // that the separate members carry.
  const std::string trace = RandomGuid(), correlation = RandomGuid(), stamp = UtcNow("%Y-%m-%d %H:%M:%SZ");
  json body = {{"error", error},
               {"error_description", "AADSTS" + std::to_string(code) + ": " + description + "\r\nTrace ID: " + trace +
                                         "\r\nCorrelation ID: " + correlation + "\r\nTimestamp: " + stamp},
               {"error_codes", {code}},
               {"timestamp", stamp},
               {"trace_id", trace},
               {"correlation_id", correlation},
               {"error_uri", "https://login.microsoftonline.com/error?code=" + std::to_string(code)}};
  return {status, body.dump(), false};
}

Answer MissingParameter(const std::string& name) {
  return AadError(400, "invalid_request", 900144, "The request body must contain the following parameter: '" + name + "'.");
}

}  // namespace

// Checks a token request and, when it passes, issues a token. Returns the error answer of the
// first check that fails, so the order of the checks decides what a client with several mistakes
// is told. The form's parameters come from the request, the tenant from the URL.
Answer Simulator::State::SignIn(const httplib::Request& req, const std::string& tenant) {
  const std::string grant = req.get_param_value("grant_type");
  const std::string clientId = req.get_param_value("client_id");
  const std::string scope = req.get_param_value("scope");
  if (grant.empty()) return MissingParameter("grant_type");
  if (std::none_of(credentials.begin(), credentials.end(), [&](const Credential& c) { return IEquals(c.tenant, tenant); }))
    return AadError(400, "invalid_request", 90002,
                    "Tenant '" + tenant + "' not found. Check to make sure you have the correct tenant ID and are "
                    "signing into the correct cloud.");
  if (grant != "client_credentials" && grant != "password")
    return AadError(400, "unsupported_grant_type", 70003, "The app requested an unsupported grant type '" + grant + "'.");
  if (clientId.empty()) return MissingParameter("client_id");
  if (scope.empty())
    return AadError(400, "invalid_request", 90014, "The required field 'scope' is missing from the credential.");
  // Space-separated; the OpenID scopes of the password grant may come along.
  bool armScope = false;
  // Walks the words of the scope. At least one must be a Resource Manager scope, and one foreign
  // scope spoils the whole request. So "openid" alone is refused, and so is a valid scope followed
  // by an unknown one. Doubled spaces give empty words, which are skipped.
  for (size_t start = 0; start <= scope.size();) {
    size_t end = std::min(scope.find(' ', start), scope.size());
    const std::string one = scope.substr(start, end - start);
    // Past the last word this becomes size + 1, which ends the loop.
    start = end + 1;
    if (one.empty() || one == "openid" || one == "profile" || one == "offline_access") continue;
    if (!IsResourceManagerScope(one)) {
      armScope = false;
      break;
    }
    armScope = true;
  }
  if (!armScope)
    return AadError(400, "invalid_scope", 70011,
                    "The provided request must include a 'scope' input parameter. The provided value for the input "
                    "parameter 'scope' is not valid. The scope " + scope + " is not valid.");

  std::string principal;
  if (grant == "client_credentials") {
    // The client must be registered in this very tenant; the same client ID under another tenant
    // does not count.
    auto known = [&](const Credential& c) { return IEquals(c.tenant, tenant) && IEquals(c.clientId, clientId); };
    if (std::none_of(credentials.begin(), credentials.end(), known))
      return AadError(400, "unauthorized_client", 700016,
                      "Application with identifier '" + clientId + "' was not found in the directory '" + tenant +
                          "'. This can happen if the application has not been installed by the administrator of the "
                          "tenant or consented to by any user in the tenant.");
    const std::string assertion = req.get_param_value("client_assertion");
    const std::string secret = req.get_param_value("client_secret");
    // An assertion takes precedence: when one is sent, a client_secret in the same request is not
    // looked at.
    if (!assertion.empty()) {
      if (req.get_param_value("client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer")
        return AadError(400, "invalid_request", 50027, "The client_assertion_type is missing or not jwt-bearer.");
      // The address the assertion is checked against, rebuilt from the Host header and path, so it
      // follows the name by which the client reached the server.
      const std::string endpoint = Origin(req) + req.path;
      // Wall-clock seconds since the epoch, the unit in which a JWT states its validity times; the
      // steady clock could not be compared with them.
      auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
      std::vector<RegisteredCertificate> mine;
      for (const auto& c : certificates)
        if (IEquals(c.clientId, clientId)) mine.push_back(c);
      for (auto& c : mine) c.clientId = clientId;  // the claims carry the client ID as sent
      if (auto rejected = CheckClientAssertion(assertion, clientId, endpoint, mine, nowSeconds))
        return AadError(rejected->status, rejected->error, rejected->code, rejected->description);
    } else if (!secret.empty()) {
      // A credential without a secret cannot match here, so a client registered only with a
      // certificate has to use it.
      auto matches = [&](const Credential& c) { return known(c) && !c.clientSecret.empty() && c.clientSecret == secret; };
      if (std::none_of(credentials.begin(), credentials.end(), matches))
        return AadError(401, "invalid_client", 7000215,
                        "Invalid client secret provided. Ensure the secret being sent in the request is the client "
                        "secret value, not the client secret ID, for a secret added to app '" + clientId + "'.");
    } else {
      return AadError(401, "invalid_client", 7000218,
                      "The request body must contain the following parameter: 'client_assertion' or 'client_secret'.");
    }
    principal = LowerAscii(clientId);
  } else {
    const std::string username = req.get_param_value("username");
    const std::string password = req.get_param_value("password");
    if (username.empty()) return MissingParameter("username");
    if (password.empty()) return MissingParameter("password");
    // Looks for the user within the tenant. A credential without a client ID lets the user sign in
    // through any client; with one, the request must name that client.
    const Credential* user = nullptr;
    for (const Credential& c : credentials)
      if (IEquals(c.tenant, tenant) && !c.username.empty() && IEquals(c.username, username) &&
          (c.clientId.empty() || IEquals(c.clientId, clientId)))
        user = &c;
    if (!user)
      return AadError(400, "invalid_grant", 50034,
                      "The user account {EUII Hidden} does not exist in the " + tenant +
                          " directory. To sign into this application, the account must be added to the directory.");
    if (user->password != password)
      return AadError(400, "invalid_grant", 50126, "Error validating credentials due to invalid username or password.");
    principal = LowerAscii(username);
  }

  std::string token;
  // Four GUIDs without their dashes make an opaque token of 128 hexadecimal digits. It carries no
  // claims; its meaning lies only in the table below.
  for (int i = 0; i < 4; ++i) token += RandomGuid();
  token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
  int lifetime;
  {
    MutexLock lock(tokenMutex);
    lifetime = tokenLifetimeSeconds;
    const auto now = Clock::now();
    // Sweeping here keeps the table from growing in long runs. It also means that an old token is
    // reported as expired only until the next sign-in; after that HandleArm no longer knows it and
    // calls it invalid.
    std::erase_if(tokens, [&](const auto& entry) { return entry.second.expires <= now; });
    tokens[token] = {principal, now + std::chrono::seconds(lifetime)};
  }
  json body = {{"token_type", "Bearer"}, {"expires_in", lifetime}, {"ext_expires_in", lifetime},
               {"access_token", token}};
  // Only the password grant's answer repeats the scope, exactly as the client sent it.
  if (grant == "password") body["scope"] = scope;
  return {200, body.dump(), false};
}

// Answers a token request. A failing fault rule replaces the sign-in entirely, so the credentials
// are not even looked at; an altering rule lets the sign-in run and then changes the shape of its
// answer.
void Simulator::State::HandleToken(const httplib::Request& req, httplib::Response& res) {
  const auto start = Clock::now();
  Delay();
  Answer answer;
  auto fault = TakeFault(Operation::Token, 0, "");
  if (fault && !fault->AltersAnswer()) {
    answer = AadError(fault->status, "temporarily_unavailable", 50196, "The service is temporarily unavailable.");
    // The rule's own text replaces the whole error document, not just its message.
    if (!fault->body.empty()) answer.body = fault->body;
    answer.drop = fault->dropConnection;
    // A 429 always carries a wait, of at least one second; other statuses carry one only when the
    // rule asks for it.
    if (fault->status == 429 || fault->retryAfterSeconds > 0)
      res.set_header("Retry-After", std::to_string(std::max(1, fault->retryAfterSeconds)));
  } else {
    answer = SignIn(req, req.matches[1]);
    if (fault) Alter(answer, *fault);
  }
  res.set_header("Cache-Control", "no-store, no-cache");
  res.set_header("x-ms-request-id", RandomGuid());
  Send(answer, res);
  // Status 0 in the log stands for a connection that was dropped, since the client got no complete
  // answer.
  Record(req, Operation::Token, answer.drop ? 0 : answer.status, start);
}

// Describes the tenant's sign-in endpoints with addresses on this server, so that a client which
// discovers them comes back here for its token. The tenant is echoed without checking that it
// exists; SignIn does that.
void Simulator::State::HandleOpenIdConfiguration(const httplib::Request& req, httplib::Response& res) {
  const auto start = Clock::now();
  Delay();
  const std::string base = Origin(req);
  const std::string tenant = req.matches[1];
  const json body = {{"issuer", base + "/" + tenant + "/v2.0"},
                     {"authorization_endpoint", base + "/" + tenant + "/oauth2/v2.0/authorize"},
                     {"token_endpoint", base + "/" + tenant + "/oauth2/v2.0/token"},
                     {"end_session_endpoint", base + "/" + tenant + "/oauth2/v2.0/logout"},
                     {"jwks_uri", base + "/" + tenant + "/discovery/v2.0/keys"},
                     {"response_types_supported", {"code", "id_token", "code id_token", "token id_token", "token"}},
                     {"token_endpoint_auth_methods_supported", {"client_secret_post", "private_key_jwt"}}};
  res.set_header("Cache-Control", "max-age=86400, private");
  Send({200, body.dump(), false}, res);
  // Logged under Unknown, the same operation as paths that no route matches, so both share one
  // counter.
  Record(req, Operation::Unknown, 200, start);
}

// Answers the GET requests that no earlier handler took. The stages run in a fixed order: route,
// token, throttling, skip token, fault rules, api-version, then the data. A request stopped at one
// stage does not reach the later ones, so one with a bad token costs no throttling budget and uses
// up no fault.
void Simulator::State::HandleArm(const httplib::Request& req, httplib::Response& res) {
  const auto start = Clock::now();
  Delay();
  const Route route = ParseRoute(req.path);
  Answer answer;
  res.set_header("x-ms-request-id", RandomGuid());
  res.set_header("x-ms-correlation-request-id", RandomGuid());
  res.set_header("Cache-Control", "no-cache");
  // Common ending of all paths: it sends and logs whatever `answer` holds at that moment. The data
  // lock is released before it is called, so logging does not hold up DeleteVirtualMachine.
  auto finish = [&] {
    Send(answer, res);
    Record(req, route.op, answer.drop ? 0 : answer.status, start);
  };

  if (route.op == Operation::Unknown) {
    answer = {404, ArmError("InvalidResourceType", "The resource type of '" + req.path + "' could not be found."), false};
    return finish();
  }

  // Sign-in check.
  std::string principal;
  {
    const std::string authorization = req.get_header_value("Authorization");
    std::string token;
    // "Bearer " is 7 characters, and the scheme may be written in any case. A header with another
    // scheme, or with nothing after the space, leaves the token empty and is answered like a
    // missing header.
    if (authorization.size() > 7 && IEquals(authorization.substr(0, 7), "Bearer ")) token = authorization.substr(7);
    std::string code, message, reason;
    if (token.empty()) {
      code = "AuthenticationFailed";
      message = "Authentication failed. The 'Authorization' header is missing.";
      reason = "The authentication failed because of missing 'Authorization' header.";
    } else {
      MutexLock lock(tokenMutex);
      auto it = tokens.find(token);
      if (it == tokens.end()) {
        code = "InvalidAuthenticationToken";
        message = "The access token is invalid.";
        reason = message;
      } else if (it->second.expires <= Clock::now()) {
        code = "ExpiredAuthenticationToken";
        message = "The access token expiry UTC time is earlier than current UTC time.";
        reason = "The access token has expired.";
      } else {
        principal = it->second.principal;
      }
    }
    // An empty principal is the sign of failure. SignIn does not issue a token without a non-empty
    // client ID or user name, so a valid token cannot look like this.
    if (principal.empty()) {
      // No tenant is known for a rejected token, so the challenge points to the first credential's
      // tenant, or to "common" when the scenario has none.
      const std::string tenant = credentials.empty() ? "common" : credentials.front().tenant;
      res.set_header("WWW-Authenticate", "Bearer authorization_uri=\"" + Origin(req) + "/" +
                                             tenant + "\", error=\"invalid_token\", error_description=\"" + reason +
                                             "\"");
      answer = {401, ArmError(code, message), false};
      return finish();
    }
  }

  int retryAfter = 0;
  // Sets the budget headers on the response in either case, so a refused client also sees what
  // remains.
  Throttle(route.subscription, principal, res, &retryAfter);
  if (retryAfter > 0) {
    res.set_header("Retry-After", std::to_string(retryAfter));
    answer = {429,
              ArmError("SubscriptionRequestsThrottled",
                       "Number of 'read' requests for subscription '" + route.subscription + "' actor '" + principal +
                           "' exceeded. Please try again after '" + std::to_string(retryAfter) +
                           "' seconds after additional tokens are available. Refer to https://aka.ms/arm-throttling "
                           "for additional information."),
              false};
    return finish();
  }

  // The skip token is the index of the page's first record.
  size_t skip = 0;
  // The name is looked up both decoded and still percent-encoded, since the "$" may arrive in
  // either form.
  std::string skipToken = req.has_param("$skiptoken") ? req.get_param_value("$skiptoken")
                                                      : req.get_param_value("%24skiptoken");
  if (!skipToken.empty()) {
    // Digits only and at most nine of them, so the conversion below can neither throw nor
    // overflow, even where unsigned long has 32 bits.
    if (skipToken.find_first_not_of("0123456789") != std::string::npos || skipToken.size() > 9) {
      answer = {400, ArmError("InvalidSkipToken", "The skip token '" + skipToken + "' is not valid."), false};
      return finish();
    }
    skip = std::stoul(skipToken);
  }
  const RouteRow& row = RouteOf(route.op);
  // The route's row holds a pointer to the PageSizes member for its listing, so each kind of
  // listing has its own size. For single records the size is only a placeholder.
  size_t pageSize = row.IsList() ? pageSizes.*row.pageSize : 1;
  if (pageSize == 0) pageSize = std::numeric_limits<size_t>::max();  // the whole listing in one page
  // Pages count from 1 for the sake of the fault rules: with 100 records a page, a skip of 200 is
  // page 3. Single records use 0.
  const int page = row.IsList() ? static_cast<int>(skip / pageSize) + 1 : 0;

  // Taken only after the token and throttling checks, so a rule's count is spent on requests that
  // got this far, not on refused ones.
  auto fault = TakeFault(route.op, page, route.vm);
  std::optional<FaultRule> alteration;
  if (fault && fault->AltersAnswer()) {
    // An altering rule must not end the request here. It is put aside and applied while the page
    // is built and once the answer is ready.
    alteration = std::move(fault);
    fault.reset();
  }
  if (fault) {
    if (fault->status == 429 || fault->retryAfterSeconds > 0)
      res.set_header("Retry-After", std::to_string(std::max(1, fault->retryAfterSeconds)));
    std::string message = fault->status == 429
                              ? "Too many requests. Please try again after '" +
                                    std::to_string(std::max(1, fault->retryAfterSeconds)) + "' seconds."
                              : "The simulator injected a failure with status " + std::to_string(fault->status) + ".";
    answer = {fault->status, fault->body.empty() ? ArmError(CodeForStatus(fault->status), message) : fault->body,
              fault->dropConnection};
    return finish();
  }

  const std::string expected = row.apiVersion;
  if (!req.has_param("api-version")) {
    answer = {400,
              ArmError("MissingApiVersionParameter",
                       "The api-version query parameter (?api-version=) is required for all requests."),
              false};
    return finish();
  }
  // The version must match the route's row exactly unless the options accept any. nextLink carries
  // the expected version in either case.
  if (!options.anyApiVersion && req.get_param_value("api-version") != expected) {
    answer = {400,
              ArmError("InvalidApiVersionParameter", "The api-version '" + req.get_param_value("api-version") +
                                                         "' is invalid. The supported versions are '" + expected + "'."),
              false};
    return finish();
  }

  // Held in shared mode while pointers and references into the subscription are in use, so that
  // DeleteVirtualMachine cannot move records in the middle of a read. It is unlocked by hand on
  // each way out, once `answer` has its own copy of the text.
  ReaderLock lock(dataMutex);
  auto subIt = subscriptions.find(LowerAscii(route.subscription));
  if (subIt == subscriptions.end()) {
    answer = {404, ArmError("SubscriptionNotFound", "The subscription '" + route.subscription + "' could not be found."),
              false};
    lock.Unlock();
    return finish();
  }
  const SubscriptionEntry& sub = subIt->second;

  // A page of pre-serialised records, with an absolute nextLink unless it is
  // the last (or the page an alteration names).
  auto listPage = [&](size_t count, auto&& textAt) {
    std::string body = "{\"value\":[";
    // Compares the remainder with the page size instead of adding first, because skip + pageSize
    // would overflow when the whole listing is one page. With 250 records and a size of 100, skip
    // 100 ends at 200 and links on; skip 200 ends at 250 and is the last page. A skip beyond the
    // end gives an empty page.
    const size_t end = skip >= count ? skip : count - skip <= pageSize ? count : skip + pageSize;
    for (size_t i = skip; i < end; ++i) {
      if (i > skip) body += ',';
      body += textAt(i);
    }
    body += ']';
    std::optional<size_t> next;
    if (end < count) next = end;
    // An endless listing links onward even past its last record, where the pages are empty. The
    // limit keeps this sum from overflowing and leaves the rule without effect on a listing served
    // as one page.
    if (alteration && alteration->endless && pageSize <= 1'000'000) next = skip + pageSize;
    // Decided last, so a link to a named page wins over both the normal link and the endless one.
    // Linking to page 3 at 100 a page gives a skip of 200; naming the current or an earlier page
    // makes a loop for the client to detect.
    if (alteration && alteration->linkToPage > 0) {
      const size_t earlier = static_cast<size_t>(alteration->linkToPage - 1);
      next = earlier == 0 ? 0 : earlier <= std::numeric_limits<size_t>::max() / pageSize ? earlier * pageSize : count;
    }
    if (next) {
      // The path is repeated as the client wrote it, encoding and letter case included, not as
      // httplib decoded it.
      const std::string rawPath = req.target.substr(0, req.target.find('?'));
      body += ",\"nextLink\":\"" + Origin(req) + rawPath + "?api-version=" + expected;
      // A link to the first page carries no token, just like a client's own first request.
      if (*next > 0) body += "&%24skiptoken=" + std::to_string(*next);
      body += '"';
    }
    body += '}';
    answer = {200, std::move(body), false};
  };

  const GroupEntry* group = nullptr;
  if (!route.group.empty()) {
    for (const GroupEntry& g : sub.groups)
      if (IEquals(g.name, route.group)) group = &g;
    if (!group) {
      answer = {404, ArmError("ResourceGroupNotFound", "Resource group '" + route.group + "' could not be found."),
                false};
      lock.Unlock();
      return finish();
    }
  }
  const VmEntry* vm = nullptr;
  if (!route.vm.empty()) {
    // Reads `group` without a test, so a route that names a machine must name its group too. The
    // cases of the switch below rely on their routes in the same way.
    for (const VmEntry& v : group->vms)
      if (IEquals(v.name, route.vm)) vm = &v;
    if (!vm) {
      answer = {404,
                ArmError("ResourceNotFound", "The Resource 'Microsoft.Compute/virtualMachines/" + route.vm +
                                                 "' under resource group '" + route.group +
                                                 "' was not found. For more details please go to "
                                                 "https://aka.ms/ARMResourceNotFoundFix"),
                false};
      lock.Unlock();
      return finish();
    }
  }

  switch (route.op) {
    case Operation::ListResourceGroups:
      listPage(sub.groups.size(), [&](size_t i) -> const std::string& { return sub.groups[i].bodyText; });
      break;
    case Operation::ListVirtualMachines:
      listPage(group->vms.size(), [&](size_t i) -> const std::string& { return group->vms[i].bodyText; });
      break;
    case Operation::GetVirtualMachine: answer = {200, vm->bodyText, false}; break;
    case Operation::GetInstanceView: answer = {200, vm->viewText, false}; break;
    case Operation::ListNetworkInterfaces:
      listPage(sub.nics.size(), [&](size_t i) -> const std::string& { return sub.nics[i]; });
      break;
    case Operation::ListVirtualNetworks:
      listPage(sub.vnets.size(), [&](size_t i) -> const std::string& { return sub.vnets[i]; });
      break;
    case Operation::ListPublicIPAddresses:
      listPage(sub.publicIps.size(), [&](size_t i) -> const std::string& { return sub.publicIps[i]; });
      break;
    default: break;
  }
  // From here on nothing points into the subscription any more; `answer` owns its text.
  lock.Unlock();
  // Reached only by answers built from data. A request that fails on its version or a missing
  // resource gets its plain error, though the rule's count has been spent.
  if (alteration) Alter(answer, *alteration);
  finish();
}

// ---------------------------------------------------------------------------

Simulator::Simulator(Scenario scenario, ServerOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.credentials = scenario.credentials;
  for (const Credential& c : scenario.credentials) {
    if (c.certificatePem.empty()) continue;
    // Certificates are parsed once, here, not at each sign-in. A constructor has no result to
    // return, so a failure is kept as text and the other credentials are still read; if several
    // fail, the last message remains.
    auto cert = ParseCertificate(c.clientId, c.certificatePem);
    if (cert) s.certificates.push_back(*cert);
    else s.setupError = cert.error().message;
  }
  s.pageSizes = scenario.pageSizes;
  // The setters are used so that the guarded fields are written under their mutexes, as the
  // annotations demand, although no other thread exists yet.
  SetTokenLifetime(scenario.tokenLifetimeSeconds);
  SetLatency(scenario.latency);
  for (const FaultRule& rule : scenario.faults) AddFault(rule);
  SetThrottle(scenario.throttle);
  s.Index(scenario);
}

// Must come before the state is destroyed: the server thread and its handlers use that state, and
// destroying a std::thread that was not joined terminates the program.
Simulator::~Simulator() { Stop(); }

// The TLS server keeps its handshakes on the connection's worker thread, not
// on the accepting one, so a client that connects and stays silent holds one
// worker and blocks nobody else.
Result<std::unique_ptr<httplib::Server>> Simulator::State::NewServer() {
  // Without TLS nothing else is needed. The SSL server is derived from the plain one, so Start
  // treats both alike.
  if (!options.tls) return std::make_unique<httplib::Server>();
  std::string certificatePem, keyPem;
  // Without a certificate file an identity is made on the spot, and its CA is kept so that
  // CaCertificatePem can hand it to clients that should trust it. With a file, that text stays
  // empty.
  if (options.tlsCertificateFile.empty()) {
    auto identity = MakeLoopbackTlsIdentity();
    if (!identity) return std::unexpected(identity.error());
    caCertificatePem = identity->caCertificatePem;
    certificatePem = identity->certificatePem;
    keyPem = identity->privateKeyPem;
  }
  // Filled in by the callback below, which runs inside the SSLServer constructor. The locals it
  // captures by reference are therefore still alive.
  std::string problem;
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    // An empty text means the certificate comes from the files. OpenSSL's functions return 1 for
    // success, so anything else counts as failure.
    if (certificatePem.empty()) {
      if (SSL_CTX_use_certificate_chain_file(&context, options.tlsCertificateFile.c_str()) != 1) {
        problem = "cannot load the TLS certificate " + options.tlsCertificateFile;
      } else if (SSL_CTX_use_PrivateKey_file(&context, options.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        problem = "cannot load the TLS key " + options.tlsKeyFile;
      }
    } else {
      // Length -1 means a zero-terminated text, and the BIO reads it in place, so the strings must
      // outlive it. The context takes its own references to the certificate and key, which lets
      // these owners release theirs at the end of the block.
      std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(certificatePem.data(), -1), &BIO_free);
      std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(keyPem.data(), -1), &BIO_free);
      std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                       &X509_free);
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
          PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
      if (!cert || !key || SSL_CTX_use_certificate(&context, cert.get()) != 1 ||
          SSL_CTX_use_PrivateKey(&context, key.get()) != 1) {
        problem = "cannot use the TLS certificate made at start";
      }
    }
    if (problem.empty() && SSL_CTX_check_private_key(&context) != 1) problem = "the TLS key does not match the certificate";
    return problem.empty();
  });
  // A false return from the callback makes the server invalid. `problem` is empty only when the
  // set-up failed outside the callback's own checks.
  if (!server->is_valid()) return Fail(problem.empty() ? "cannot set up TLS" : problem);
  return std::unique_ptr<httplib::Server>(std::move(server));
}

// Binds to the loopback address, starts the server thread and returns the port once the accept
// loop runs. Calling it on a running simulator changes nothing and returns the same port.
Result<int> Simulator::Start() {
  State& s = *state_;
  if (!s.setupError.empty()) return Fail(s.setupError);
  if (s.serverThread.joinable()) return s.port;
  if (!s.options.requestLogFile.empty()) {
    MutexLock lock(s.logMutex);
    // Append mode keeps the lines of earlier runs.
    s.logFile.open(s.options.requestLogFile, std::ios::app);
    if (!s.logFile) return Fail("cannot open request log " + s.options.requestLogFile);
  }
  auto made = s.NewServer();
  if (!made) return std::unexpected(made.error());
  s.server = std::move(*made);
  httplib::Server& server = *s.server;
  const size_t threads = static_cast<size_t>(std::max(1, s.options.threads));
  // httplib gives a connection to one worker for as long as it stays open, so this number limits
  // how many connections are served at the same time. The server owns and deletes the pool.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_tcp_nodelay(true);
  // High enough that long test runs do not have connections closed under them for the number of
  // requests alone. An idle connection gives its worker back after the two seconds set below.
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(2);
  // Debian's cpp-httplib is a compiled library whose listen() asks for a
  // backlog of 5, whatever our build defines. A client that opens a few dozen
  // connections at once (as Azure's front doors allow) would then see its
  // handshakes dropped and retried a second later, a stall real Azure does
  // not have. So remember the socket httplib binds and listen on it again
  // with a deeper queue, which Linux allows on a listening socket. (Windows
  // keeps the first queue of a listening socket; there httplib's listen()
  // asks for ours already.)
#ifndef _WIN32
  int listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    // Setting a callback replaces httplib's own, so its defaults have to be applied here
    // explicitly.
    httplib::default_socket_options(sock);
    listening = sock;
  });
#endif
  server.Post(R"(/([^/]+)/oauth2/v2\.0/token)",
              [&s](const httplib::Request& req, httplib::Response& res) { s.HandleToken(req, res); });
  // The sign-in's metadata of a tenant, which clients built on MSAL (the
  // Azure SDKs') read before their first token request; ours never asks.
  server.Get(R"(/([^/]+)/v2\.0/\.well-known/openid-configuration)",
             [&s](const httplib::Request& req, httplib::Response& res) { s.HandleOpenIdConfiguration(req, res); });
  // Must be registered last: httplib tries GET patterns in order of registration, and this one
  // matches every path, the metadata path included.
  server.Get(R"(/.*)", [&s](const httplib::Request& req, httplib::Response& res) { s.HandleArm(req, res); });
  if (s.options.port == 0) {
    // Port 0 lets the system choose a free port, so several simulators can run side by side.
    s.port = server.bind_to_any_port("127.0.0.1");
  } else {
    s.port = server.bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1;
  }
  // Both ways of binding report failure as -1. The message names the requested port, as no other
  // is known.
  if (s.port <= 0) return Fail("cannot listen on 127.0.0.1:" + std::to_string(s.options.port));
#ifndef _WIN32
  if (listening < 0 || ::listen(listening, kListenBacklog) != 0) {
    return Fail("cannot deepen the listen queue on 127.0.0.1:" + std::to_string(s.port));
  }
#endif
  // Cleared before the thread starts; clearing it later could wipe out the report of a loop that
  // ended at once.
  s.listenEnded = false;
  s.serverThread = std::thread([&s] {
    s.server->listen_after_bind();
    s.listenEnded = true;
  });
  // The socket already accepts connections, but a stop() issued before the
  // server enters its accept loop is lost; so wait for the loop.
  while (!server.is_running() && !s.listenEnded) std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (s.listenEnded) {
    // Joining leaves the thread object empty, so Stop and a later Start do not take this server
    // for a running one.
    s.serverThread.join();
    return Fail("the server on 127.0.0.1:" + std::to_string(s.port) + " stopped at once");
  }
  return s.port;
}

// Does nothing when the server was not started or has been stopped already, so it may be called
// repeatedly. The join waits until the listen loop has ended. Port, log and counters remain
// readable afterwards.
void Simulator::Stop() {
  State& s = *state_;
  if (!s.serverThread.joinable()) return;
  s.server->stop();
  s.serverThread.join();
}

int Simulator::Port() const { return state_->port; }
std::string Simulator::BaseUrl() const {
  return (state_->options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port);
}
const std::string& Simulator::CaCertificatePem() const { return state_->caCertificatePem; }

void Simulator::SetLatency(Latency latency) {
  MutexLock lock(state_->configMutex);
  state_->latency = latency;
}

void Simulator::SetThrottle(ThrottleConfig config) {
  MutexLock lock(state_->throttleMutex);
  state_->throttle = config;
  // Old buckets are dropped so that the new settings start with full ones; a level left over from
  // a larger or smaller size would distort the first requests.
  state_->principalBuckets.clear();
  state_->subscriptionBuckets.clear();
}

void Simulator::SetTokenLifetime(int seconds) {
  MutexLock lock(state_->tokenMutex);
  // Applies to tokens issued from now on. Those already handed out keep the expiry they were
  // given.
  state_->tokenLifetimeSeconds = seconds;
}

void Simulator::AddFault(FaultRule rule) {
  MutexLock lock(state_->configMutex);
  state_->faults.push_back(std::move(rule));
}

void Simulator::ClearFaults() {
  MutexLock lock(state_->configMutex);
  // Also discards rules with shots left, including those that came with the scenario.
  state_->faults.clear();
}

void Simulator::FailPage(Operation listing, int page, int status, int count) {
  // Pages count from 1; page 0 would fit any page. The filter looks at the page asked for, so a
  // retry of the same page uses up the next shot.
  AddFault({.operation = listing, .page = page, .status = status, .count = count});
}

void Simulator::ThrottleFirst(int count, int retryAfterSeconds, std::optional<Operation> op) {
  // Without an operation the rule covers the Resource Manager requests and leaves sign-in alone;
  // name Operation::Token to throttle that. These refusals are injected and take nothing back from
  // the buckets, which the request has already paid.
  AddFault({.operation = op, .status = 429, .retryAfterSeconds = retryAfterSeconds, .count = count});
}

void Simulator::FailBurst(int status, int count, std::optional<Operation> op) {
  AddFault({.operation = op, .status = status, .count = count});
}

void Simulator::DropConnections(int count, std::optional<Operation> op) {
  // Such requests appear in the log with status 0 and are counted as failed.
  AddFault({.operation = op, .dropConnection = true, .count = count});
}

void Simulator::FailVirtualMachine(Operation getOrInstanceView, const std::string& vmName, int status, int count) {
  // The name is compared without regard to case and in any group or subscription, so machines of
  // the same name in several groups share the rule.
  AddFault({.operation = getOrInstanceView, .vmName = vmName, .status = status, .count = count});
}

// Removes a machine while the server may be running, so that a test can have one vanish between a
// listing and the read that follows. The exclusive lock waits for reads in progress. Returns false
// when the subscription, group or machine does not exist.
bool Simulator::DeleteVirtualMachine(const std::string& subscriptionId, const std::string& group,
                                     const std::string& vmName) {
  WriterLock lock(state_->dataMutex);
  auto sub = state_->subscriptions.find(LowerAscii(subscriptionId));
  if (sub == state_->subscriptions.end()) return false;
  for (GroupEntry& g : sub->second.groups) {
    if (!IEquals(g.name, group)) continue;
    // Later machines move down one place, and skip tokens are positions: after removing index 10,
    // the machine that was at 100 is at 99.
    auto n = std::erase_if(g.vms, [&](const VmEntry& v) { return IEquals(v.name, vmName); });
    return n > 0;
  }
  return false;
}

std::vector<RequestRecord> Simulator::RequestLog() const {
  MutexLock lock(state_->logMutex);
  // Returns a copy, so the caller can go through it while further requests are being logged.
  return state_->log;
}

std::map<Operation, OperationCounters> Simulator::Counters() const {
  MutexLock lock(state_->logMutex);
  std::map<Operation, OperationCounters> out;
  for (int i = 0; i < kOperationCount; ++i)
    if (state_->counters[i].requests > 0) out[static_cast<Operation>(i)] = state_->counters[i];
  return out;
}

OperationCounters Simulator::Totals() const {
  MutexLock lock(state_->logMutex);
  OperationCounters total;
  // Sums over all operations, Unknown and Token included, so the total also holds sign-ins and
  // metadata reads.
  for (const auto& c : state_->counters) {
    total.requests += c.requests;
    total.throttled += c.throttled;
    total.failed += c.failed;
  }
  return total;
}

// Clears the log and the counters together under one lock, so no request is left in one but not
// the other. The log file, the throttling buckets and the fault rules are not touched.
void Simulator::ResetObservations() {
  MutexLock lock(state_->logMutex);
  state_->log.clear();
  state_->counters = {};
}

}  // namespace azd::sim
