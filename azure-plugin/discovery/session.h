// The Azure session of one discovery call: the five Resource Manager clients
// bound to one subscription, one sign-in credential and one set of options.
#pragma once

#include <memory>
#include <string>

#include "azure-plugin/arm/pipeline.h"
#include "azure-plugin/arm/token_credential.h"
#include "azure-plugin/discovery/azure_discovery.h"

namespace azd {

// The client options of a session for the cloud that environment names,
// after the endpoint overrides, with the trusted roots and the proxy the
// environment names and the -p proxy when one is set. Reads the environment,
// hence the lock the sign-in variables are written under.
Result<arm::ClientOptions> newClientOptions(const std::string& environment) REQUIRES(discoveryLock);

// Makes the clients in the order virtual machines, network interfaces,
// virtual networks, public IP addresses, resource groups; they share one
// pipeline.
Result<azureSession> newAzureSession(const std::string& subscriptionID,
                                     std::shared_ptr<arm::TokenCredential> credential,
                                     const arm::ClientOptions& options);

}  // namespace azd
