// Client assertions of the certificate grant: the RS256 JWT a client signs
// with its certificate's private key. Internal to the simulator.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"

namespace azd::sim {

struct RegisteredCertificate {
  std::string clientId;
  std::string thumbprint;  // base64url, unpadded, of the SHA-1 of the DER
  std::shared_ptr<EVP_PKEY> publicKey;
};

Result<RegisteredCertificate> ParseCertificate(const std::string& clientId, const std::string& pem);

// Why an assertion was refused, in the sign-in service's terms.
struct AssertionRejection {
  int status;         // 400 or 401
  std::string error;  // "invalid_request", "invalid_client"
  int code;           // AADSTS number
  std::string description;
};

// Checks form, algorithm, x5t (against the certificates registered for
// clientId), aud (the token endpoint URL), iss and sub (clientId), exp and nbf
// (against nowSeconds, Unix time), and the signature.
std::optional<AssertionRejection> CheckClientAssertion(const std::string& jwt, const std::string& clientId,
                                                       const std::string& tokenEndpoint,
                                                       const std::vector<RegisteredCertificate>& certificates,
                                                       long long nowSeconds);

std::string Base64UrlEncode(const std::string& bytes);
std::optional<std::string> Base64UrlDecode(const std::string& text);

}  // namespace azd::sim
