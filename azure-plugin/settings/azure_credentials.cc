#include "azure-plugin/settings/azure_credentials.h"

#include <utility>
#include <vector>

#include "common/log.h"
#include "common/os_services.h"
#include "common/perf_log.h"

namespace azd {
namespace {

// From the moment a credential set is known, its secrets are masked in every
// log line, whatever error text might carry them.
void RegisterSecrets(const AzureCredentials& credentials) {
  RegisterLogSecret(credentials.ClientSecret);
  RegisterLogSecret(credentials.Password);
}

}  // namespace

Status AzureCredentials::SetEnvironment() const {
  std::vector<std::pair<const char*, const std::string*>> variables = {{"AZURE_TENANT_ID", &TenantID},
                                                                       {"AZURE_CLIENT_ID", &ClientID}};
  if (!ClientSecret.empty()) {
    variables.emplace_back("AZURE_CLIENT_SECRET", &ClientSecret);
  } else {
    variables.emplace_back("AZURE_USERNAME", &Username);
    variables.emplace_back("AZURE_PASSWORD", &Password);
  }
  variables.emplace_back("AZURE_ENVIRONMENT", &Environment);
  for (const auto& [name, value] : variables) {
    if (Status set = SetEnvironmentVariable(name, *value); !set.ok()) return set;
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
