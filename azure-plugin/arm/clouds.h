// The Azure clouds this tool can address and the two endpoint overrides.
//
// Every cloud is one row of a table (clouds.cc): a new cloud is a new row,
// and everything that needs to know the clouds (the choice by Environment,
// the simulator's accepted scopes) reads the table.
//
// Thread-safety: the table is immutable; every function may be called from
// any thread. ApplyEndpointOverrides reads the environment (see
// environment.h).
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace azd::arm {

struct CloudConfiguration {
  std::string name;                     // "AzurePublicCloud", "AzureChinaCloud", "AzureUSGovernmentCloud"
  std::string authorityHost;            // sign-in authority, no trailing slash
  std::string resourceManagerEndpoint;  // no trailing slash
  std::string audience;                 // token audience; the scope is audience + "/.default"

  std::string Scope() const { return audience + "/.default"; }
};

// Every cloud, the public cloud first. A credential set's Environment selects
// the row whose name it equals without regard to case.
std::span<const CloudConfiguration> KnownClouds();

const CloudConfiguration& AzurePublicCloud();
const CloudConfiguration& AzureChinaCloud();
const CloudConfiguration& AzureUSGovernmentCloud();

// The cloud that a credential set's Environment names: the text is lower-cased
// and compared whole, without trimming; anything unknown, the empty text
// included, is the public cloud.
const CloudConfiguration& CloudFromEnvironmentName(const std::string& environment);

// Replaces the sign-in host with AZURE_AUTHORITY_HOST (a URL or a bare host
// name) and the Resource Manager endpoint with AZURE_RESOURCE_MANAGER_ENDPOINT
// when they are set. An override with plain http to a host that is not
// loopback is refused.
Result<CloudConfiguration> ApplyEndpointOverrides(CloudConfiguration cloud);

}  // namespace azd::arm
