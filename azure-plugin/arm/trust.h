// The trusted roots of sign-in and Resource Manager connections, read from
// SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE (see TrustedRootSources in
// certificates/certificates.h for which wins) when a session's transport options are
// made, never on the transport's I/O thread. A variable that names something
// unusable is an error naming the variable: falling back to the system's
// roots would only move the failure to a confusing certificate error later,
// or worse, hide that the intended roots are not in use. Certificate checks
// stay on whatever the variables say.
//
// Thread-safety: TrustOptionsFromEnvironment reads the environment, so it
// must not race with a writer (sessions are made under discoveryLock).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace azd::arm {

struct TrustOptions {
  // The certificates of the bundle a variable names, as PEM; empty: libcurl's
  // default bundle.
  std::string bundlePem;
  // Directories of hashed certificate names (as `openssl rehash` makes them),
  // ':'-separated; empty: libcurl's default directory.
  std::string directory;
  // Where the roots come from, for the text of a certificate failure ("the
  // bundle '/etc/corp.pem' from SSL_CERT_FILE and the system's directory");
  // empty when not known.
  std::string sources;

  bool operator==(const TrustOptions&) const = default;
};

// A system bundle is some 200 KB; the bundle of a company adds a few roots.
inline constexpr size_t kMaxTrustedRootsFileBytes = size_t{16} << 20;

// The bundle is read once, here, and must be a regular file of at most
// kMaxTrustedRootsFileBytes (a FIFO or a device is not read); a bundle that
// cannot be read or holds no certificate, or a directory that cannot be
// opened, is an error naming the variable.
Result<TrustOptions> TrustOptionsFromEnvironment();

}  // namespace azd::arm
