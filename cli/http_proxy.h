// The proxy option: the text of -p split into URL, user and password, checked,
// and for an https proxy the certificate pool built from the system's trusted
// roots plus the certificates of the -proxyCA file.
//
// Thread-safety: CLIInitProxy runs once during start-up, before any other
// thread exists; afterwards cliProxyConfiguration is only read, and the record
// it points to never changes, so any thread may read it without locking.
//
// The password (`pwd`) must never reach a log line, a file or a message: use
// RedactProxyText / the logged rejection of CLIInitProxy, never the raw text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "run_settings/run_settings.h"

namespace azd {

// Splits proxy (non-empty) into a new configuration stored in
// cliProxyConfiguration, validates it and, for an "https" proxy with a
// non-empty caPath, loads the CA file (its failures are not reported).
// Returns the error of validateProxy. The password, as typed and as decoded,
// is registered with the logger (RegisterLogSecret).
Status CLIInitProxy(const std::string& proxy, const std::string& caPath);

// Checks url, user and pwd; the error text says what is wrong.
Status validateProxy(const HTTPProxyConfiguration& configuration);

// The largest -proxyCA file read (the system's whole bundle is a few hundred
// kilobytes); a larger one, a FIFO or a device counts as unreadable.
inline constexpr size_t kMaxProxyCAFileBytes = size_t{16} << 20;

// With a non-empty caPath: sets caPath, a pool of the system roots (or an empty
// pool) and adds every CERTIFICATE block of the file that parses. Returns the
// error of reading the file, leaving the pool with the system roots.
Status fillCA(HTTPProxyConfiguration& configuration, const std::string& caPath);

// The proxy text with its password (the text between the user's ":" and the
// last "@") replaced by "***"; unchanged when it names no password.
std::string RedactProxyText(std::string_view proxy);

// The url that CLIInitProxy makes of proxy, with the part of the password it
// holds (if any) replaced by "***".
std::string ShownProxyURL(std::string_view proxy);

// The text of validateProxy's error for configuration, with every trace of the
// password of the proxy text replaced by "***": the form to log. Empty when the
// configuration is valid.
std::string RedactedProxyProblem(const HTTPProxyConfiguration& configuration, std::string_view proxy);

}  // namespace azd
