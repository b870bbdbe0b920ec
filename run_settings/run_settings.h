// The process-wide values that the command-line driver sets during start-up
// and the Azure back end reads: the limit of -m (maxSingleDiscoveryDevices,
// written by getArguments) and the proxy of -p (cliProxyConfiguration, written
// by CLIInitProxy). They are declared here, below both, so that the back end
// reads them without depending on the driver.
//
// Thread-safety: both are written on the main thread before any discovery task
// starts and only read afterwards; the proxy record never changes once
// published, so any thread may read either without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "certificates/certificates.h"

namespace azd {

// -1: no limit. Set from -m when that is greater than 0; read by discovery by ID.
extern int64_t maxSingleDiscoveryDevices;

struct HTTPProxyConfiguration {
  std::string url;     // scheme "://" host[:port], without user and password
  std::string user;    // empty when the proxy text names none
  std::string pwd;     // empty when the proxy text names none; never logged
  std::string caPath;  // set by fillCA only
  X509StorePtr caPool;  // trusted certificates of an https proxy; null until fillCA
  // The certificates of caPool as PEM text (system roots first, then those of
  // caPath), for clients that take a CA bundle rather than an X509_STORE
  // (libcurl's CURLOPT_PROXY_CAINFO_BLOB). Empty while caPool is null.
  std::string caPoolPem;
  // url as it may be shown: equal to url, except that any part of the
  // password that the split put into url (a password holding an unencoded
  // "@", or a proxy text without "://") is "***". Set by CLIInitProxy.
  std::string shownURL;
};

// The configuration made by the latest CLIInitProxy; null when -p was not
// given. Outgoing HTTP requests go through this proxy when it is set.
extern std::shared_ptr<const HTTPProxyConfiguration> cliProxyConfiguration;

// A user or password of the proxy text as sent to the proxy: the text with its
// %XX escapes decoded (the URL convention, so that a password may hold "@",
// ":" or "%" as %40, %3A and %25). A "%" not followed by two hex digits stays.
std::string DecodeProxyCredential(std::string_view text);

}  // namespace azd
