// AzureCredentials: one Azure credential set, read from the credentials file
// (JSON keys named like the fields) or from a plugin host's store settings,
// and handed to the sign-in through the process environment.
//
// Thread-safety: a plain record; SetEnvironment writes the process
// environment and must run under discoveryLock.
#pragma once

#include <array>
#include <string>

#include "records/json_files.h"
#include "records/plugin_store.h"

namespace azd {

class AzureCredentials : public Credentials {
 public:
  std::string CredentialsLabel;
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;  // when non-empty, the sign-in method
  std::string Username;      // used only when ClientSecret is empty
  std::string Password;      // used only when ClientSecret is empty
  std::string SubscriptionID;
  std::string Environment;   // cloud name; empty means the public cloud

  // Sets AZURE_TENANT_ID and AZURE_CLIENT_ID; then AZURE_CLIENT_SECRET, or
  // AZURE_USERNAME and AZURE_PASSWORD; then AZURE_ENVIRONMENT. A variable that
  // an earlier call wrote and this one does not is first given back the value
  // it had before that call, or removed when it had none, unless someone else
  // has changed it since; so a set signs in with its own variables and those
  // of the process's environment, never with another set's. Stops at the
  // first variable that cannot be set or restored: signing in with the rest
  // would mix this set with what an earlier one left behind.
  Status SetEnvironment() const;

  // Credentials
  Status FillCredentials(const StoreSettings& settings) override;
  std::string GetLabel() const override { return CredentialsLabel; }
  void SetLabel(const std::string& label) override { CredentialsLabel = label; }

  // The eight fields under their JSON keys, for LoadStructFromJSONFile.
  std::array<JSONTextField, 8> Fields();
};

}  // namespace azd

namespace azd {

// Fills the credential set from a JSON credentials file; gives the error of
// LoadStructFromJSONFile unchanged.
Status NewCredentialsFromFile(AzureCredentials& credentials, const std::string& fileName);

}  // namespace azd
