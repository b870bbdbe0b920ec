// Scenario files and the synthetic scenario generator.
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "tools/azure-sim/json_text.h"
#include "tools/azure-sim/routes.h"
#include "tools/azure-sim/simulator.h"

namespace azd::sim {

using nlohmann::json;

namespace {

// "dir/s.json" gives "dir" and "s.json" gives ".". For "/s.json" the result is empty, which still
// works because ScenarioFromJSON puts a "/" between this directory and a file name.
std::string DirectoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::ostringstream text;
  // An empty file makes this insertion set the stream's fail bit, but str() still returns the
  // empty text, so it counts as read.
  text << in.rdbuf();
  return text.str();
}

// Leaves out as it was when the key is missing or null, so the struct's own default stands. A
// value of the wrong type makes get throw, which ScenarioFromJSON turns into an error.
template <class T>
void Take(const json& object, const char* key, T& out) {
  // contains has to come first: operator[] on a const json must not be given a key that is
  // missing.
  if (object.contains(key) && !object[key].is_null()) out = object[key].get<T>();
}

Result<FaultRule> FaultFromJSON(const json& j) {
  FaultRule rule;
  if (j.contains("operation")) {
    auto op = OperationFromName(j["operation"].get<std::string>());
    // A misspelt operation is refused here; ignoring it would leave a rule with no operation set,
    // which is a different rule from the one written.
    if (!op) return Fail("unknown operation in fault: " + j["operation"].dump());
    rule.operation = op;
  }
  Take(j, "page", rule.page);
  Take(j, "vmName", rule.vmName);
  Take(j, "status", rule.status);
  Take(j, "retryAfterSeconds", rule.retryAfterSeconds);
  Take(j, "dropConnection", rule.dropConnection);
  Take(j, "body", rule.body);
  Take(j, "count", rule.count);
  Take(j, "linkToPage", rule.linkToPage);
  Take(j, "padToBytes", rule.padToBytes);
  Take(j, "chunked", rule.chunked);
  Take(j, "endless", rule.endless);
  return rule;
}

// Leaves out members that are zero, false or empty. Reading the result back gives the same rule as
// long as FaultRule's defaults for those members are the same zero, false or empty values; status
// and count are written whatever they hold, so they don't depend on that.
json FaultToJSON(const FaultRule& rule) {
  json j = json::object();
  if (rule.operation) j["operation"] = OperationName(*rule.operation);
  if (rule.page) j["page"] = rule.page;
  if (!rule.vmName.empty()) j["vmName"] = rule.vmName;
  j["status"] = rule.status;
  if (rule.retryAfterSeconds) j["retryAfterSeconds"] = rule.retryAfterSeconds;
  if (rule.dropConnection) j["dropConnection"] = true;
  if (!rule.body.empty()) j["body"] = rule.body;
  j["count"] = rule.count;
  if (rule.linkToPage) j["linkToPage"] = rule.linkToPage;
  if (rule.padToBytes) j["padToBytes"] = rule.padToBytes;
  if (rule.chunked) j["chunked"] = true;
  if (rule.endless) j["endless"] = true;
  return j;
}

}  // namespace

// Builds the scenario from parsed JSON, taking relative certificate files from baseDir. Problems
// come back as a failed Result, whether found by a check here or thrown by the JSON library for a
// wrong type or a missing required key.
Result<Scenario> ScenarioFromJSON(const json& doc, const std::string& baseDir) {
  try {
    Scenario s;
    Take(doc, "tokenLifetimeSeconds", s.tokenLifetimeSeconds);
    if (doc.contains("pageSizes")) {
      const json& p = doc["pageSizes"];
      // The keys come from the route table, so a new listing row is read here without a change to
      // this function. A second pass then refuses negative sizes; 0 is accepted.
      for (const RouteRow& row : Routes())
        if (row.IsList()) Take(p, row.pageSizeKey, s.pageSizes.*row.pageSize);
      for (const RouteRow& row : Routes())
        if (row.IsList() && s.pageSizes.*row.pageSize < 0) return Fail("page sizes must not be negative");
    }
    if (doc.contains("latency")) {
      Take(doc["latency"], "minMs", s.latency.minMs);
      // A scenario that gives just minMs gets a fixed latency: {"minMs": 50} means 50 to 50. The
      // copy has to stand between the two reads, after minMs is known and before maxMs may replace
      // it.
      s.latency.maxMs = s.latency.minMs;
      Take(doc["latency"], "maxMs", s.latency.maxMs);
    }
    if (doc.contains("throttle")) {
      Take(doc["throttle"], "enabled", s.throttle.enabled);
      Take(doc["throttle"], "bucketSize", s.throttle.bucketSize);
      Take(doc["throttle"], "refillPerSecond", s.throttle.refillPerSecond);
    }
    // value returns the empty array when the key is missing, so an absent list and an empty one
    // are handled alike.
    for (const json& f : doc.value("faults", json::array())) {
      auto rule = FaultFromJSON(f);
      if (!rule) return std::unexpected(rule.error());
      s.faults.push_back(*rule);
    }
    for (const json& c : doc.value("credentials", json::array())) {
      Credential cred;
      Take(c, "tenant", cred.tenant);
      Take(c, "clientId", cred.clientId);
      Take(c, "clientSecret", cred.clientSecret);
      Take(c, "certificate", cred.certificatePem);
      Take(c, "username", cred.username);
      Take(c, "password", cred.password);
      if (c.contains("certificateFile")) {
        std::string file = c["certificateFile"].get<std::string>();
        // Relative names are taken from the scenario's directory, not the working directory:
        // "c.pem" in "dir/s.json" is read from "dir/c.pem".
        if (file.empty() || file[0] != '/') file = baseDir + "/" + file;
        auto pem = ReadWholeFile(file);
        if (!pem) return std::unexpected(pem.error());
        // Replaces the text from "certificate" when a credential gives both. From here on the
        // credential carries the PEM itself and no longer needs the file.
        cred.certificatePem = *pem;
      }
      if (cred.tenant.empty()) return Fail("a credential has no tenant");
      s.credentials.push_back(std::move(cred));
    }
    for (const json& sj : doc.value("subscriptions", json::array())) {
      Subscription sub;
      // at throws when the key is missing, so a subscription without an id fails the load. The
      // group's name and the machine's body below are required in the same way.
      sub.id = sj.at("subscriptionId").get<std::string>();
      for (const json& gj : sj.value("resourceGroups", json::array())) {
        ResourceGroup group;
        group.name = gj.at("name").get<std::string>();
        Take(gj, "location", group.location);
        if (gj.contains("tags")) group.tags = gj["tags"];
        for (const json& vj : gj.value("virtualMachines", json::array())) {
          VirtualMachine vm;
          vm.body = vj.at("body");
          // The body is otherwise kept as written, whatever it holds; the name is the one member
          // checked for here.
          if (!vm.body.contains("name")) return Fail("a VM body in group " + group.name + " has no name");
          if (vj.contains("instanceView")) vm.instanceView = vj["instanceView"];
          group.virtualMachines.push_back(std::move(vm));
        }
        sub.resourceGroups.push_back(std::move(group));
      }
      for (const json& r : sj.value("networkInterfaces", json::array())) sub.networkInterfaces.push_back(r);
      for (const json& r : sj.value("virtualNetworks", json::array())) sub.virtualNetworks.push_back(r);
      for (const json& r : sj.value("publicIPAddresses", json::array())) sub.publicIPAddresses.push_back(r);
      // Keeps just the three numbers. The records are not made here, and they stand beside any
      // groups and listings the subscription spells out.
      if (sj.contains("generate")) {
        GeneratedRecords generated;
        Take(sj["generate"], "groups", generated.groups);
        Take(sj["generate"], "vmsPerGroup", generated.vmsPerGroup);
        Take(sj["generate"], "seed", generated.seed);
        // Zero is allowed: no groups gives no records, and no machines still gives each group its
        // virtual network.
        if (generated.groups < 0 || generated.vmsPerGroup < 0) return Fail("generate: counts must not be negative");
        sub.generated = generated;
      }
      s.subscriptions.push_back(std::move(sub));
    }
    return s;
  } catch (const json::exception& e) {
    // Catches what get, at and value throw, so a mistake in the scenario's shape becomes a message
    // instead of ending the program.
    return Fail(std::string("bad scenario: ") + e.what());
  }
}

Result<Scenario> LoadScenario(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  // The last argument turns exceptions off: bad text yields a discarded value, tested on the next
  // line. That matters because this call is outside the try block of ScenarioFromJSON.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return Fail("scenario " + path + " is not valid JSON");
  return ScenarioFromJSON(doc, DirectoryOf(path));
}

// Writes the keys that ScenarioFromJSON reads, so a new scenario member has to be added to both
// functions or it is lost when a scenario is saved and loaded.
json ScenarioToJSON(const Scenario& s) {
  json doc = json::object();
  doc["tokenLifetimeSeconds"] = s.tokenLifetimeSeconds;
  doc["pageSizes"] = json::object();
  for (const RouteRow& row : Routes())
    if (row.IsList()) doc["pageSizes"][row.pageSizeKey] = s.pageSizes.*row.pageSize;
  doc["latency"] = {{"minMs", s.latency.minMs}, {"maxMs", s.latency.maxMs}};
  doc["throttle"] = {{"enabled", s.throttle.enabled},
                     {"bucketSize", s.throttle.bucketSize},
                     {"refillPerSecond", s.throttle.refillPerSecond}};
  doc["faults"] = json::array();
  for (const FaultRule& f : s.faults) doc["faults"].push_back(FaultToJSON(f));
  doc["credentials"] = json::array();
  for (const Credential& c : s.credentials) {
    json cj = {{"tenant", c.tenant}, {"clientId", c.clientId}};
    if (!c.clientSecret.empty()) cj["clientSecret"] = c.clientSecret;
    // Certificates are written as inline text even when they were loaded through
    // "certificateFile", so the output does not depend on the directory of the first scenario.
    if (!c.certificatePem.empty()) cj["certificate"] = c.certificatePem;
    if (!c.username.empty()) cj["username"] = c.username;
    if (!c.password.empty()) cj["password"] = c.password;
    doc["credentials"].push_back(cj);
  }
  doc["subscriptions"] = json::array();
  for (const Subscription& sub : s.subscriptions) {
    json sj = {{"subscriptionId", sub.id}, {"resourceGroups", json::array()}};
    for (const ResourceGroup& g : sub.resourceGroups) {
      json gj = {{"name", g.name}, {"location", g.location}, {"virtualMachines", json::array()}};
      // Null stands for "not given", and the key is then left out instead of being written as
      // null.
      if (!g.tags.is_null()) gj["tags"] = g.tags;
      for (const VirtualMachine& vm : g.virtualMachines) {
        // The double braces make an object with one member; single braces would make the array
        // ["body", ...].
        json vj = {{"body", vm.body}};
        if (!vm.instanceView.is_null()) vj["instanceView"] = vm.instanceView;
        gj["virtualMachines"].push_back(std::move(vj));
      }
      sj["resourceGroups"].push_back(std::move(gj));
    }
    sj["networkInterfaces"] = sub.networkInterfaces;
    sj["virtualNetworks"] = sub.virtualNetworks;
    sj["publicIPAddresses"] = sub.publicIPAddresses;
    // A deferred subscription is saved as its three numbers, not as the records they stand for, so
    // the file stays small and loads back as deferred.
    if (sub.generated) {
      sj["generate"] = {{"groups", sub.generated->groups},
                        {"vmsPerGroup", sub.generated->vmsPerGroup},
                        {"seed", sub.generated->seed}};
    }
    doc["subscriptions"].push_back(std::move(sj));
  }
  return doc;
}

// ---------------------------------------------------------------------------
// Generator

namespace {

// The demo's identities, shared by generated scenarios so one credentials
// file serves both.
constexpr const char* kTenant = "7a3c1f0e-5b2d-4e8a-9c61-2f4d8b0e1a93";
// GeneratedFrame gives its subscription this id, and GenerateGroups builds the resource ids from
// it, so the two agree in a generated scenario.
constexpr const char* kSubscription = "3f2b8c1d-6e4a-4b9f-8d27-5c1e0a9b7f42";
// Both generated credentials use this client, one with the secret and one with the user name and
// password.
constexpr const char* kClientId = "5d9e2b71-8c4a-4f36-a0d2-1e7b9c3f5a68";
constexpr const char* kClientSecret = "sim-demo-secret";
constexpr const char* kUsername = "demo.user@contoso.example";
constexpr const char* kPassword = "sim-demo-password";

// One operating system image. Publisher, offer and sku go into the machine's body, osName and
// osVersion into its instance view, and osType into the body as well as choosing between Linux and
// Windows settings.
struct Image {
  const char* publisher;
  const char* offer;
  const char* sku;
  const char* osType;
  const char* osName;
  const char* osVersion;
};
// GenerateGroups picks a row by a random number modulo the row count, so adding, removing or
// moving a row changes what an existing seed generates. An osType other than exactly "Linux" is
// treated as Windows.
constexpr Image kImages[] = {
    {"Canonical", "0001-com-ubuntu-server-jammy", "22_04-lts-gen2", "Linux", "ubuntu", "22.04"},
    {"Canonical", "0001-com-ubuntu-server-focal", "20_04-lts-gen2", "Linux", "ubuntu", "20.04"},
    {"RedHat", "RHEL", "8-lvm-gen2", "Linux", "redhat", "8.6"},
    {"Debian", "debian-11", "11-gen2", "Linux", "debian", "11.7"},
    {"MicrosoftWindowsServer", "WindowsServer", "2022-datacenter-azure-edition", "Windows",
     "Windows Server 2022 Datacenter Azure Edition", "10.0.20348.1668"},
    {"MicrosoftWindowsServer", "WindowsServer", "2019-Datacenter", "Windows", "Windows Server 2019 Datacenter",
     "10.0.17763.4252"},
};
// Picked by random number modulo the count, so the order and number of sizes are part of what a
// seed means.
constexpr const char* kSizes[] = {"Standard_B2s", "Standard_D2s_v3", "Standard_D4s_v5", "Standard_E4s_v5",
                                  "Standard_F8s_v2"};
// Chosen by g % 4 in GenerateGroups, with the 4 written out: a change in the number of entries
// must be made there too. Group 1 gets westeurope and group 4 eastus.
constexpr const char* kLocations[] = {"eastus", "westeurope", "southeastasia", "westus2"};

// Formats two random draws as a version 4 UUID. The "4" in the format is the version, and 0x8000
// with the 0x3fff mask keeps the fourth part between 8000 and bfff, the standard variant. The text
// is 36 characters, and the buffer has one more for the terminator.
std::string Uuid(std::mt19937_64& rng) {
  uint64_t a = rng(), b = rng();
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

// Cuts the result off at 255 characters, so it suits the short names and addresses made here. The
// arguments go straight to snprintf: a std::string has to be passed as c_str().
std::string Printf(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace

namespace {

// The generated scenario without its subscription's records.
Scenario GeneratedFrame() {
  Scenario s;
  // These initialisers go by position, so they depend on the order of Credential's members.
  s.credentials.push_back({kTenant, kClientId, kClientSecret, "", "", ""});
  s.credentials.push_back({kTenant, kClientId, "", "", kUsername, kPassword});
  Subscription sub;
  sub.id = kSubscription;
  s.subscriptions.push_back(std::move(sub));
  return s;
}

}  // namespace

// Builds the whole scenario as JSON trees, which ScenarioToJSON can then write out in full. The
// records come from GenerateGroups, so the same three numbers stand for the same records here as
// in GenerateDeferred.
Scenario Generate(int groups, int vmsPerGroup, uint64_t seed) {
  Scenario s = GeneratedFrame();
  // The reference stays valid because nothing is added to s.subscriptions after this.
  Subscription& sub = s.subscriptions.front();
  auto append = [](std::vector<json>& into, const std::vector<std::string>& records) {
    for (const std::string& text : records) into.push_back(json::parse(text));
  };
  // The callback runs during this call, once per group, so capturing local variables by reference
  // is fine, and the text of just one group exists at a time beside the growing trees.
  GenerateGroups({groups, vmsPerGroup, seed}, [&](GeneratedGroup&& made) {
    ResourceGroup group{.name = made.name, .location = made.location};
    for (const GeneratedGroup::Machine& machine : made.machines) {
      group.virtualMachines.push_back({json::parse(machine.body), json::parse(machine.instanceView)});
    }
    sub.resourceGroups.push_back(std::move(group));
    append(sub.networkInterfaces, made.networkInterfaces);
    append(sub.virtualNetworks, made.virtualNetworks);
    append(sub.publicIPAddresses, made.publicIPAddresses);
  });
  return s;
}

// Makes no records and draws no random numbers, so its cost does not grow with the counts. Passing
// the stored numbers to GenerateGroups yields the records later.
Scenario GenerateDeferred(int groups, int vmsPerGroup, uint64_t seed) {
  Scenario s = GeneratedFrame();
  s.subscriptions.front().generated = GeneratedRecords{groups, vmsPerGroup, seed};
  return s;
}

// Makes the groups in order and hands each to take as finished JSON text. One random sequence runs
// through all of them, so a draw added, removed or moved changes everything generated after it.
// The group count just ends the loop: with the same seed and vmsPerGroup, the first 10 groups of
// 20 equal a run of 10. Changing vmsPerGroup alters the groups after the first.
void GenerateGroups(const GeneratedRecords& what, const std::function<void(GeneratedGroup&&)>& take) {
  std::mt19937_64 rng(what.seed);
  // One draw per call. chance(25) is true for remainders 0 to 24, about a quarter of the time.
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const std::string subPath = std::string("/subscriptions/") + kSubscription;
  // A fixed time rather than the clock, so that the same seed gives the same text on any day.
  const std::string created = "2023-05-04T09:12:41.5551294+00:00";

  for (int g = 1; g <= what.groups; ++g) {
    // A new object for each round, since the last one was moved away to take. The name group below
    // refers to this same object.
    GeneratedGroup made;
    GeneratedGroup& group = made;
    group.name = Printf("rg-sim-%04d", g);
    group.location = kLocations[g % 4];
    const std::string rgPath = subPath + "/resourceGroups/" + group.name;
    const std::string netPath = rgPath + "/providers/Microsoft.Network";
    const std::string vnetName = Printf("vnet-%04d", g);
    const std::string vnetId = netPath + "/virtualNetworks/" + vnetName;
    const int octet = g % 256;
    // Items in braces are evaluated from left to right, so the etag's UUID is drawn before the
    // resourceGuid's. The extra pair of braces around the subnet makes it an array of one object;
    // that subnet spans the network's whole range.
    made.virtualNetworks.push_back(JsonText(
        {{"name", vnetName},
         {"id", vnetId},
         {"etag", "W/\"" + Uuid(rng) + "\""},
         {"type", "Microsoft.Network/virtualNetworks"},
         {"location", group.location},
         {"properties",
          {{"provisioningState", "Succeeded"},
           {"resourceGuid", Uuid(rng)},
           {"addressSpace", {{"addressPrefixes", {Printf("10.%d.0.0/16", octet)}}}},
           {"subnets",
            {{{"name", "default"},
              {"id", vnetId + "/subnets/default"},
              {"properties", {{"addressPrefix", Printf("10.%d.0.0/16", octet)}, {"provisioningState", "Succeeded"}}},
              {"type", "Microsoft.Network/virtualNetworks/subnets"}}}},
           {"virtualNetworkPeerings", JsonText::Array()},
           {"enableDdosProtection", false}}}})
                                       .TakeText());
    // Counts the network interfaces of the group across its machines, so that no two in the group
    // share a private address.
    int nextHost = 0;

    for (int i = 1; i <= what.vmsPerGroup; ++i) {
      const std::string vmName = Printf("vm-%04d-%04d", g, i);
      const std::string vmId = rgPath + "/providers/Microsoft.Compute/virtualMachines/" + vmName;
      // The draws for image, power, interface count and public address come in this order for each
      // machine, before its records are written.
      const Image& image = kImages[rng() % std::size(kImages)];
      const bool linux = std::string(image.osType) == "Linux";
      // The one number decides three things that must agree: the power state in the instance view,
      // how the public address is allocated, and how much the view reports. 84 is running, 85 to
      // 92 stopped, 93 to 99 deallocated.
      const int power = static_cast<int>(rng() % 100);  // <85 running, <93 stopped, else deallocated
      const bool deallocated = power >= 93;
      const int nicCount = chance(25) ? 2 : 1;
      // Drawn once per machine and applied to its first interface alone, so a machine has at most
      // one public address.
      const bool publicIp = chance(30);

      // Has to start as an array, because PushBack inserts before the closing bracket that is
      // already there.
      JsonText nicRefs = JsonText::Array();
      for (int n = 0; n < nicCount; ++n) {
        const std::string nicName = Printf("%s-nic%d", vmName.c_str(), n);
        const std::string nicId = netPath + "/networkInterfaces/" + nicName;
        // The first interface is the primary one, here in the machine's reference and again in the
        // interface's own record below; both use n == 0 so they can't differ.
        nicRefs.PushBack({{"id", nicId}, {"properties", {{"primary", n == 0}}}});
        const int host = nextHost++;
        JsonText ipProps = {{"provisioningState", "Succeeded"},
                        {"privateIPAddress", Printf("10.%d.%d.%d", octet, host / 250, host % 250 + 4)},
                        {"privateIPAllocationMethod", "Dynamic"},
                        {"subnet", {{"id", vnetId + "/subnets/default"}}},
                        {"primary", true},
                        {"privateIPAddressVersion", "IPv4"}};
        if (publicIp && n == 0) {
          const std::string pipName = vmName + "-pip";
          const std::string pipId = netPath + "/publicIPAddresses/" + pipName;
          // Must happen before the interface's record is built, which copies the text of ipProps:
          // a member set later would not appear in it. The public address points back through
          // ipConfiguration, so the link can be followed from either end.
          ipProps.Set("publicIPAddress", {{"id", pipId}});
          JsonText pipProps = {{"provisioningState", "Succeeded"},
                           {"resourceGuid", Uuid(rng)},
                           {"publicIPAddressVersion", "IPv4"},
                           {"publicIPAllocationMethod", deallocated ? "Dynamic" : "Static"},
                           {"idleTimeoutInMinutes", 4},
                           {"ipConfiguration", {{"id", nicId + "/ipConfigurations/ipconfig1"}}}};
          // A deallocated machine's dynamic address is released.
          if (!deallocated)
            pipProps.Set("ipAddress", Printf("20.%d.%d.%d", static_cast<int>(rng() % 200 + 20),
                                             static_cast<int>(rng() % 256), static_cast<int>(rng() % 254 + 1)));
          // Copies pipProps, so its ipAddress has to be set by now. A deallocated machine gets a
          // record too, just without that member.
          made.publicIPAddresses.push_back(JsonText({{"name", pipName},
                                                     {"id", pipId},
                                                     {"type", "Microsoft.Network/publicIPAddresses"},
                                                     {"location", group.location},
                                                     {"sku", {{"name", "Standard"}, {"tier", "Regional"}}},
                                                     {"properties", pipProps}})
                                               .TakeText());
        }
        // One draw supplies the last three bytes, lowest first: a value ending in 332211 (hex)
        // gives 00-0D-3A-11-22-33.
        const uint64_t mac = rng();
        // Names the machine through vmId, while nicRefs gives the machine this interface's id.
        // Both sides use the same strings, so a client can join the two listings.
        made.networkInterfaces.push_back(JsonText(
            {{"name", nicName},
             {"id", nicId},
             {"etag", "W/\"" + Uuid(rng) + "\""},
             {"type", "Microsoft.Network/networkInterfaces"},
             {"location", group.location},
             {"properties",
              {{"provisioningState", "Succeeded"},
               {"resourceGuid", Uuid(rng)},
               {"ipConfigurations",
                {{{"name", "ipconfig1"},
                  {"id", nicId + "/ipConfigurations/ipconfig1"},
                  {"type", "Microsoft.Network/networkInterfaces/ipConfigurations"},
                  {"properties", ipProps}}}},
               {"dnsSettings", {{"dnsServers", JsonText::Array()}, {"appliedDnsServers", JsonText::Array()}}},
               {"macAddress", Printf("00-0D-3A-%02X-%02X-%02X", static_cast<int>(mac & 0xff),
                                     static_cast<int>((mac >> 8) & 0xff), static_cast<int>((mac >> 16) & 0xff))},
               {"enableAcceleratedNetworking", false},
               {"enableIPForwarding", false},
               {"primary", n == 0},
               {"virtualMachine", {{"id", vmId}}},
               {"nicType", "Standard"}}}})
                                             .TakeText());
      }

      JsonText osProfile = {{"computerName", vmName},
                            {"adminUsername", linux ? "azureuser" : "winadmin"},
                            {"secrets", JsonText::Array()},
                        {"allowExtensionOperations", true},
                        {"requireGuestProvisionSignal", true}};
      // Adds exactly one of the two configurations, and does so before properties copies
      // osProfile.
      if (linux)
        osProfile.Set("linuxConfiguration", {{"disablePasswordAuthentication", true},
                                             {"provisionVMAgent", true},
                                             {"patchSettings", {{"patchMode", "ImageDefault"}}}});
      else
        osProfile.Set("windowsConfiguration", {{"provisionVMAgent", true},
                                               {"enableAutomaticUpdates", true},
                                               {"timeZone", "UTC"},
                                               {"patchSettings", {{"patchMode", "AutomaticByOS"}}}});
      // Kept in a variable because the body's disk name, the managed disk's id and the instance
      // view must show the same name. The draw is padded to 16 hex digits, so the length of the
      // suffix is constant.
      const std::string diskName = vmName + "_OsDisk_1_" + Printf("%016llx", static_cast<unsigned long long>(rng()));
      // Built before the body around it, which draws no random numbers, so
      // that the licence type can be added.
      JsonText properties = {{"vmId", Uuid(rng)},
            {"hardwareProfile", {{"vmSize", kSizes[rng() % std::size(kSizes)]}}},
            {"storageProfile",
             {{"imageReference",
               {{"publisher", image.publisher},
                {"offer", image.offer},
                {"sku", image.sku},
                {"version", "latest"},
                {"exactVersion", linux ? "22.04.202305010" : "20348.1668.230404"}}},
              {"osDisk",
               {{"osType", image.osType},
                {"name", diskName},
                {"createOption", "FromImage"},
                {"caching", "ReadWrite"},
                {"managedDisk",
                 {{"storageAccountType", chance(50) ? "Premium_LRS" : "StandardSSD_LRS"},
                  {"id", rgPath + "/providers/Microsoft.Compute/disks/" + diskName}}},
                {"deleteOption", "Delete"},
                {"diskSizeGB", linux ? 30 : 127}}},
              {"dataDisks", JsonText::Array()}}},
            {"osProfile", osProfile},
            {"networkProfile", {{"networkInterfaces", nicRefs}}},
            {"diagnosticsProfile", {{"bootDiagnostics", {{"enabled", true}}}}},
            {"provisioningState", "Succeeded"},
            {"timeCreated", created}};
      // Set puts the member at the end of the object, and it must run before body copies
      // properties.
      if (!linux) properties.Set("licenseType", "Windows_Server");
      JsonText body = {{"name", vmName},
                       {"id", vmId},
                       {"type", "Microsoft.Compute/virtualMachines"},
                       {"location", group.location},
                       {"properties", properties}};
      // About half of the machines have no "tags" member at all, rather than an empty one. Those
      // skip the two draws inside, which shifts the random values of what follows.
      if (chance(50)) {
        const char* environment = chance(50) ? "production" : "test";
        // The owner runs from team-0 to team-7.
        body.Set("tags", {{"environment", environment}, {"owner", Printf("team-%d", static_cast<int>(rng() % 8))}});
      }

      // The outer braces make an array of one object. The branches below append the power state,
      // so provisioning is the first status and power the second.
      JsonText statuses = {{{"code", "ProvisioningState/succeeded"},
                        {"level", "Info"},
                        {"displayStatus", "Provisioning succeeded"},
                        {"time", "2023-05-04T09:15:02.1734125+00:00"}}};
      // A placeholder, needed because JsonText has no default constructor; both branches replace
      // it.
      JsonText view = JsonText::Object();
      if (deallocated) {
        statuses.PushBack({{"code", "PowerState/deallocated"}, {"level", "Info"}, {"displayStatus", "VM deallocated"}});
        // A deallocated machine reports no computer name, operating system, agent or disks, so
        // clients meet views where those members are missing.
        view = {{"hyperVGeneration", "V2"}, {"statuses", statuses}};
      } else {
        // power is below 93 in this branch, so what is not running is stopped: 85 to 92.
        const bool running = power < 85;
        statuses.PushBack({{"code", running ? "PowerState/running" : "PowerState/stopped"},
                            {"level", "Info"},
                            {"displayStatus", running ? "VM running" : "VM stopped"}});
        view = {{"computerName", vmName},
                {"osName", image.osName},
                {"osVersion", image.osVersion},
                {"vmAgent",
                 {{"vmAgentVersion", linux ? "2.9.1.1" : "2.7.41491.1083"},
                  {"statuses",
                   {{{"code", "ProvisioningState/succeeded"},
                     {"level", "Info"},
                     {"displayStatus", "Ready"},
                     {"message", "GuestAgent is running and processing the extensions."},
                     {"time", "2024-03-05T14:07:09+00:00"}}}},
                  {"extensionHandlers", JsonText::Array()}}},
                {"disks",
                 {{{"name", diskName},
                   {"statuses",
                    {{{"code", "ProvisioningState/succeeded"},
                      {"level", "Info"},
                      {"displayStatus", "Provisioning succeeded"},
                      {"time", "2023-05-04T09:13:20.4470392+00:00"}}}}}}},
                {"hyperVGeneration", "V2"},
                {"statuses", statuses}};
      }
      // TakeText moves the text out, so body and view must not be used after this line.
      made.machines.push_back({vmName, body.TakeText(), view.TakeText()});
    }
    // Gives the group away before the next one is begun, which keeps memory to one group's text
    // unless take stores it. This also runs for a group without machines, which still carries its
    // virtual network.
    take(std::move(made));
  }
}

}  // namespace azd::sim
