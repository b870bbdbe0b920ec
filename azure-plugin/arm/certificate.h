// The client certificate of a service principal: read from a PEM file (the
// certificate and its private key) or a PKCS#12 file, and used to sign the
// RS256 client assertion that the sign-in authority takes instead of a
// secret.
//
// Thread-safety: a loaded ClientCertificate is immutable; SignAssertion may
// be called from several threads at once.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace azd::arm {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A certificate with its key is a few KB, a PKCS#12 file with a chain some
// tens of KB.
inline constexpr size_t kMaxClientCertificateFileBytes = size_t{1} << 20;

class ClientCertificate {
 public:
  // The password decrypts a PKCS#12 file or an encrypted PEM key; it may be
  // empty. The file must be a regular file of at most
  // kMaxClientCertificateFileBytes (a FIFO or a device is not read). Errors
  // name the file and the reader's reason, never the password.
  static Result<std::shared_ptr<ClientCertificate>> Load(const std::string& path, const std::string& password);
  // The same from bytes already read (path only names them in errors).
  static Result<std::shared_ptr<ClientCertificate>> FromBytes(std::string_view bytes, const std::string& password,
                                                              const std::string& path);

  // base64url (no padding) of the SHA-1 of the certificate's DER form.
  const std::string& Thumbprint() const { return thumbprint_; }

  // A signed JWT: header {"alg":"RS256","typ":"JWT","x5t":...}, claims aud,
  // iss = sub = clientID, a fresh jti, nbf = iat = now, exp = now + 5 min.
  Result<std::string> SignAssertion(const std::string& audience, const std::string& clientID,
                                    std::chrono::system_clock::time_point now) const;

 private:
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key_;
  std::unique_ptr<X509, X509Deleter> certificate_;
  std::string thumbprint_;
};

std::string Base64UrlEncode(std::string_view bytes);

}  // namespace azd::arm
