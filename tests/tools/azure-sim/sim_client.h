// A small client for the simulator's tests: sign in, GET with a token, and
// build client assertions.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "tools/azure-sim/client_assertion.h"
#include "tools/azure-sim/simulator.h"

namespace azd::sim::testing {

inline constexpr const char* kTenant = "7a3c1f0e-5b2d-4e8a-9c61-2f4d8b0e1a93";
inline constexpr const char* kSubscription = "3f2b8c1d-6e4a-4b9f-8d27-5c1e0a9b7f42";
inline constexpr const char* kClientId = "5d9e2b71-8c4a-4f36-a0d2-1e7b9c3f5a68";
inline constexpr const char* kSecret = "sim-demo-secret";
// The double slash is intended: the resource identifier itself ends in a slash, and "/.default" is
// appended to it.
inline constexpr const char* kScope = "https://management.core.windows.net//.default";

// Finds the scenario below AZD_SOURCE_DIR, or below the working directory when that is unset. A
// load failure throws, so a test stops there with the loader's message.
inline Scenario DemoScenario() {
  const char* dir = std::getenv("AZD_SOURCE_DIR");
  auto scenario = LoadScenario(std::string(dir ? dir : ".") + "/tools/azure-sim/scenarios/demo.json");
  if (!scenario) throw std::runtime_error(scenario.error().message);
  return *scenario;
}

struct Reply {
  int status = -1;  // -1: no complete answer (connection dropped)
  std::string body;
  httplib::Headers headers;
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, so check
  // is_discarded() where the body may be something else.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  // Header names compare without regard to case, as httplib's map does. An absent header and an
  // empty one both give "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A Result without a response leaves the Reply at its defaults, so callers test status and need no
// separate error path.
inline Reply ToReply(const httplib::Result& r) {
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.headers = r->headers;
  return out;
}

class SimClient {
 public:
  // The port is read once, here, so the simulator must already have the port it will serve on.
  explicit SimClient(const Simulator& sim) : port_(sim.Port()), cli_("127.0.0.1", sim.Port()) {
    // httplib gives up on an answer after 5 s; a simulator under Wine on a
    // busy machine can take longer than that, and a test would fail for it.
    cli_.set_connection_timeout(60);
    cli_.set_read_timeout(60);
    cli_.set_write_timeout(60);
  }

  Reply RequestToken(const httplib::Params& form, const std::string& tenant = kTenant) {
    return ToReply(cli_.Post(("/" + tenant + "/oauth2/v2.0/token").c_str(), form));
  }

  std::string TokenEndpoint(const std::string& tenant = kTenant) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + tenant + "/oauth2/v2.0/token";
  }

  // Signs in with the demo's client secret; empty on failure.
  std::string SecretToken() {
    Reply r = RequestToken({{"grant_type", "client_credentials"},
                            {"client_id", kClientId},
                            {"client_secret", kSecret},
                            {"scope", kScope}});
    // A 200 answer without an access_token also gives the empty string, through value()'s default.
    return r.status == 200 ? r.Json().value("access_token", "") : "";
  }

  // A path with query, or an absolute URL of this server (a nextLink).
  Reply Get(const std::string& pathOrUrl, const std::string& token) {
    std::string path = pathOrUrl;
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    if (path.rfind(base, 0) == 0) path = path.substr(base.size());
    httplib::Headers headers;
    // An empty token sends no Authorization header at all, rather than a bare "Bearer ".
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return ToReply(cli_.Get(path.c_str(), headers));
  }

 private:
  int port_;
  httplib::Client cli_;
};

// rest starts with a slash and carries no query of its own, since "?api-version=" is appended:
// "/resourcegroups" with "2021-04-01" ends in "/resourcegroups?api-version=2021-04-01".
inline std::string ArmPath(const std::string& rest, const std::string& apiVersion) {
  return std::string("/subscriptions/") + kSubscription + rest + "?api-version=" + apiVersion;
}

// An RS256 JWT over header and claims, signed with the PEM private key.
inline std::string SignJwt(const nlohmann::json& header, const nlohmann::json& claims, const std::string& keyPem) {
  // The signature covers this encoded text, not the JSON, so the same string must be signed and
  // returned.
  std::string signingInput = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // With a null buffer this call only reports the largest signature size; the second call signs
  // and sets length to the bytes written, hence the resize.
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                 signingInput.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signingInput + "." + Base64UrlEncode(signature);
}

// Must stay the same computation as in ParseCertificate, SHA-1 over the DER form in base64url, or
// an x5t header built from it finds no registered certificate.
inline std::string Thumbprint(const std::string& certificatePem) {
  BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A null pointer makes i2d_X509 allocate the buffer, which OPENSSL_free then releases.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  X509_free(cert);
  return Base64UrlEncode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Unix time in whole seconds, the unit of a JWT's exp and nbf claims.
inline long long NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace azd::sim::testing
