// Certificates of PEM bundles: the certificate pool of an https proxy and the
// trusted roots that sign-in and Resource Manager connections start from
// both read bundles through here, so that both accept exactly the same files.
// Also where those trusted roots come from (environment and system bundle).
//
// Thread-safety: the functions keep no state; a store must not be written by
// two threads at once. The trusted-root functions read the environment.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/x509_vfy.h>

#include "os/env.h"

namespace azd {

struct X509StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// Adds every CERTIFICATE block of pem that parses as an X.509 certificate to
// store, and its PEM form to pemOut; gives how many were added. Blocks of
// other types, blocks with headers and blocks that do not decode are skipped;
// scanning goes on after them.
size_t AddCertificates(X509_STORE* store, std::string& pemOut, std::string_view pem);

// Adds the trusted roots the system keeps in a certificate store of its own
// (Env::SystemRootCertificates: Windows' ROOT store) to store, and their PEM
// form to pemOut; gives how many were added. None on POSIX, whose roots are
// in bundle files.
size_t AddSystemStoreCertificates(X509_STORE* store, std::string& pemOut, const Env& env = *Env::Default());

// Where the process's TLS clients take their trusted roots from, as the
// environment overrides the built-in defaults the way OpenSSL and curl read
// it: the bundle file from CURL_CA_BUNDLE, else SSL_CERT_FILE; the directory
// of hashed certificate names from SSL_CERT_DIR. An empty variable counts as
// unset. Each variable replaces its own default only, so a bundle named here
// still leaves the default directory in use, and the other way round.
struct TrustedRootSources {
  std::string bundleFile;      // empty: the system's default bundle
  std::string bundleVariable;  // the variable that named bundleFile
  std::string directory;       // empty: the system's default directory; may list several, ':'-separated
};
TrustedRootSources TrustedRootSourcesFromEnvironment();

// The PEM text of the system's trusted root certificates: the first bundle
// that can be read (the one of TrustedRootSourcesFromEnvironment first), and
// the roots of the system's certificate store where it has one; none when
// there are neither.
std::optional<std::string> SystemRootCertificatesPem(const Env& env = *Env::Default());

}  // namespace azd
