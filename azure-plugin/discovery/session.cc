/*
 * Turns one Azure credential set into the clients of a discovery call. createSession loads the set
 * from the credentials file or the settings, writes it to the process environment, derives the
 * client options from that environment and builds the sign-in credential; newAzureSession then
 * binds the clients to one pipeline. The first failing step ends the chain and its error is
 * returned unchanged.
 */
#include "azure-plugin/discovery/session.h"

#include "azure-plugin/arm/clouds.h"
#include "azure-plugin/arm/credentials.h"
#include "azure-plugin/settings/azure_credentials.h"
#include "log/log.h"
#include "run_settings/run_settings.h"

namespace azd {

// Loads the whole file to read one field, so the secrets in it are registered for log masking here
// too. The process environment is left alone, unlike in createSession.
Result<std::string> AzureDiscovery::GetCredentialSetLabelForCLI() {
  if (filename.empty()) return Fail("no filename provided", ErrorCode::Input);
  AzureCredentials credentials;
  if (Status error = NewCredentialsFromFile(credentials, filename); !error.ok()) return std::unexpected(error.error());
  return credentials.CredentialsLabel;
}

Result<arm::ClientOptions> newClientOptions(const std::string& environment) {
  auto cloud = arm::ApplyEndpointOverrides(arm::CloudFromEnvironmentName(environment));
  if (!cloud) return std::unexpected(cloud.error());
  arm::ClientOptions options = arm::ClientOptions::ForCloud(std::move(*cloud));
  auto trust = arm::TrustOptionsFromEnvironment();
  if (!trust) return std::unexpected(trust.error());
  options.transportOptions.trust = std::move(*trust);
  // A proxy with an empty URL counts as none and leaves the transport options as they are.
  if (const auto proxy = cliProxyConfiguration; proxy && !proxy->url.empty()) {
    options.transportOptions.proxy = {proxy->url, DecodeProxyCredential(proxy->user),
                                      DecodeProxyCredential(proxy->pwd), proxy->caPoolPem,
                                      proxy->shownURL != proxy->url ? proxy->shownURL : ""};
  }
  return options;
}

Result<azureSession> AzureDiscovery::createSession(const std::string& label) {
  // Held to the end of the function: the variables written by SetEnvironment must not change
  // before the options and the credential have been made from them.
  WriterLock lock(discoveryLock);

  AzureCredentials credentials;
  // A credentials file takes precedence; label then serves only the debug line below.
  Status loaded = filename.empty() ? FillCredentialsFromSettings(credentials, label)
                                   : NewCredentialsFromFile(credentials, filename);
  if (!loaded.ok()) return std::unexpected(loaded.error());
  SetCredentialsLabel(credentials.CredentialsLabel);
  if (Status set = credentials.SetEnvironment(); !set.ok()) return std::unexpected(set.error());

  auto options = newClientOptions(credentials.Environment);
  if (!options) return std::unexpected(options.error());
  auto transport = options->ResolveTransport();
  if (!transport) return std::unexpected(transport.error());
  // The sign-in and the pipeline get the same resolved transport.
  options->transport = *transport;
  auto credential = arm::NewEnvironmentCredential({options->cloud.authorityHost, *transport, options->retry});
  if (!credential) return std::unexpected(credential.error());
  LogDebugf("Azure session for '%v': %v, Resource Manager %v, sign-in at %v with a %v", label, options->cloud.name,
            options->cloud.resourceManagerEndpoint, options->cloud.authorityHost, (*credential)->Kind());
  return newAzureSession(credentials.SubscriptionID, std::move(*credential), *options);
}

Result<azureSession> newAzureSession(const std::string& subscriptionID,
                                     std::shared_ptr<arm::TokenCredential> credential,
                                     const arm::ClientOptions& options) {
  auto pipeline = arm::Pipeline::Create(subscriptionID, std::move(credential), options);
  if (!pipeline) return std::unexpected(pipeline.error());
  // The order must match the members of azureSession: the three network clients share a type, so
  // swapping two would still compile.
  return azureSession{
      arm::VirtualMachinesClient(*pipeline, subscriptionID),
      arm::NetworkListClient(*pipeline, subscriptionID, "networkInterfaces"),
      arm::NetworkListClient(*pipeline, subscriptionID, "virtualNetworks"),
      arm::NetworkListClient(*pipeline, subscriptionID, "publicIPAddresses"),
      arm::ResourceGroupsClient(*pipeline, subscriptionID),
  };
}

}  // namespace azd
