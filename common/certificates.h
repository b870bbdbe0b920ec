// Certificates of PEM bundles: the certificate pool of an https proxy and the
// trusted roots that sign-in and Resource Manager connections start from
// both read bundles through here, so that both accept exactly the same files.
//
// Thread-safety: the functions keep no state; a store must not be written by
// two threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/x509_vfy.h>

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

}  // namespace azd
