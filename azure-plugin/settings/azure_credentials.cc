#include "azure-plugin/settings/azure_credentials.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "log/log.h"
#include "log/perf_log.h"
#include "os/os_services.h"

namespace azd {
namespace {

// From the moment a credential set is known, its secrets are masked in every
// log line, whatever error text might carry them.
void RegisterSecrets(const AzureCredentials& credentials) {
  RegisterLogSecret(credentials.ClientSecret);
  RegisterLogSecret(credentials.Password);
}

// A variable that SetEnvironment wrote: the value it found there (none: the
// variable was unset) and the value it wrote.
struct SetBySet {
  std::optional<std::string> before;
  std::string ours;
};

Mutex setBySetsMutex;
std::map<std::string, SetBySet> setBySets GUARDED_BY(setBySetsMutex);

}  // namespace

Status AzureCredentials::SetEnvironment() const {
  std::vector<std::pair<std::string, const std::string*>> variables = {{"AZURE_TENANT_ID", &TenantID},
                                                                       {"AZURE_CLIENT_ID", &ClientID}};
  if (!ClientSecret.empty()) {
    variables.emplace_back("AZURE_CLIENT_SECRET", &ClientSecret);
  } else {
    variables.emplace_back("AZURE_USERNAME", &Username);
    variables.emplace_back("AZURE_PASSWORD", &Password);
  }
  variables.emplace_back("AZURE_ENVIRONMENT", &Environment);

  MutexLock lock(setBySetsMutex);
  // What an earlier set left behind goes first: a set of another kind would
  // otherwise sign in with it (a secret left by a secret set wins over a
  // user's password), and send it to its own sign-in host.
  for (auto it = setBySets.begin(); it != setBySets.end();) {
    const bool setAgain = std::ranges::any_of(variables, [&](const auto& v) { return v.first == it->first; });
    if (setAgain) {
      ++it;
      continue;
    }
    if (GetEnvironmentVariable(it->first) == it->second.ours) {
      Status restored = it->second.before ? SetEnvironmentVariable(it->first, *it->second.before)
                                          : UnsetEnvironmentVariable(it->first);
      if (!restored.ok()) return restored;
    }
    it = setBySets.erase(it);
  }
  for (const auto& [name, value] : variables) {
    const std::optional<std::string> current = GetEnvironmentVariable(name);
    auto known = setBySets.find(name);
    // A value that is no longer the one a set wrote was put there by someone
    // else since: it is what a later set that leaves the variable alone finds.
    if (known == setBySets.end() || current != known->second.ours) {
      known = setBySets.insert_or_assign(name, SetBySet{current, {}}).first;
    }
    if (Status set = SetEnvironmentVariable(name, *value); !set.ok()) return set;
    known->second.ours = *value;
  }
  return std::nullopt;
}

Status AzureCredentials::FillCredentials(const StoreSettings& settings) {
  const std::string suffix = "_" + CredentialsLabel;
  auto find = [&](const char* stem) -> const StoreSetting* {
    auto it = settings.find(stem + suffix);
    return it == settings.end() ? nullptr : &it->second;
  };
  const StoreSetting* tenant = find("_Nimbrel_Credentials_TenantID");
  const StoreSetting* client = find("_Nimbrel_Credentials_ClientID");
  const StoreSetting* secret = find("_Nimbrel_Credentials_ClientSecret");
  const StoreSetting* username = find("_Nimbrel_Credentials_Username");
  const StoreSetting* password = find("_Nimbrel_Credentials_Password");
  const StoreSetting* subscription = find("_Nimbrel_Credentials_SubscriptionID");
  const StoreSetting* environment = find("_Nimbrel_Environment");

  // What counts is that a setting exists, not that its value is non-empty.
  const bool complete = tenant && client && subscription && (secret || (username && password));
  if (!complete) {
    return Error("Missing settings for Azure credentials: TenantID, ClientID, ClientSecret and SubscriptionID must be "
                 "defined",
                 ErrorCode::Input);
  }
  auto value = [](const StoreSetting* setting) { return setting ? setting->Value : std::string(); };
  TenantID = value(tenant);
  ClientID = value(client);
  ClientSecret = value(secret);
  Username = value(username);
  Password = value(password);
  SubscriptionID = value(subscription);
  RegisterSecrets(*this);
  if (environment) {
    Environment = environment->Value;
    PerfDebugf("Environment set to '%s'", Environment);
  }
  return std::nullopt;
}

std::array<JSONTextField, 8> AzureCredentials::Fields() {
  return {{{"CredentialsLabel", &CredentialsLabel},
           {"TenantID", &TenantID},
           {"ClientID", &ClientID},
           {"ClientSecret", &ClientSecret},
           {"Username", &Username},
           {"Password", &Password},
           {"SubscriptionID", &SubscriptionID},
           {"Environment", &Environment}}};
}

}  // namespace azd

namespace azd {

Status NewCredentialsFromFile(AzureCredentials& credentials, const std::string& fileName) {
  const auto fields = credentials.Fields();
  Status error = LoadStructFromJSONFile(fields, fileName);
  RegisterSecrets(credentials);  // a type error still fills the fields before it
  return error;
}

}  // namespace azd
