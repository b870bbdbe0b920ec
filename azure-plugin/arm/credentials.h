// Sign-in to the Microsoft identity platform (v2.0 token endpoint) with a
// client secret, a client certificate or a user name and password, and the
// choice among them from the AZURE_* environment variables.
//
// Tokens are cached for the process per (authority, tenant, client, scope,
// credential), until five minutes before they expire (or half their life,
// when that is shorter); threads asking at once for the same token wait for
// one request.
//
// Thread-safety: credentials may be used from any number of threads.
#pragma once

#include <memory>
#include <string>

#include "azure-plugin/arm/certificate.h"
#include "azure-plugin/arm/http.h"
#include "azure-plugin/arm/policies.h"
#include "azure-plugin/arm/token_credential.h"
#include "base/error.h"
#include "base/mutex.h"

namespace azd::arm {

// What a credential needs to reach the sign-in authority.
struct SignInOptions {
  std::string authorityHost;  // "https://login.microsoftonline.com", no trailing slash
  std::shared_ptr<Transport> transport;
  RetryOptions retry;
};

// The shared part: the token endpoint, the request with its retries, the
// answer's decoding and the process-wide cache. Each kind adds its form fields.
class OAuthCredential : public TokenCredential {
 public:
  Result<AccessToken> GetToken(const std::string& scope) override;
  std::string ClientID() const override { return clientID_; }

 protected:
  OAuthCredential(SignInOptions options, std::string tenantID, std::string clientID);
  std::string TokenEndpoint() const;
  // The form fields of the token request, every value already escaped.
  virtual Result<std::string> Form(const std::string& scope) const = 0;
  // Identifies the secret material in the cache key without holding it.
  virtual std::string Fingerprint() const = 0;
  // Texts that must not appear in an error (the secrets of this credential).
  virtual std::string RedactIn(std::string text) const = 0;

 private:
  Result<AccessToken> RequestToken(const std::string& scope) const;
  // The token cache's key for scope. Fingerprint hashes the secret, so the
  // key is worked out once per scope rather than for every request.
  std::string CacheKey(const std::string& scope) EXCLUDES(keyMutex_);

  SignInOptions options_;
  std::string tenantID_;
  std::string clientID_;
  std::vector<std::unique_ptr<Policy>> policies_;  // retry, logging
  Mutex keyMutex_;
  std::string keyScope_ GUARDED_BY(keyMutex_);
  std::string key_ GUARDED_BY(keyMutex_);  // for keyScope_; empty until the first token
};

class ClientSecretCredential : public OAuthCredential {
 public:
  ClientSecretCredential(SignInOptions options, std::string tenantID, std::string clientID, std::string secret);
  std::string Kind() const override { return "client secret"; }

 protected:
  Result<std::string> Form(const std::string& scope) const override;
  std::string Fingerprint() const override;
  std::string RedactIn(std::string text) const override;

 private:
  std::string secret_;
};

class ClientCertificateCredential : public OAuthCredential {
 public:
  ClientCertificateCredential(SignInOptions options, std::string tenantID, std::string clientID,
                              std::shared_ptr<ClientCertificate> certificate);
  std::string Kind() const override { return "client certificate"; }

 protected:
  Result<std::string> Form(const std::string& scope) const override;
  std::string Fingerprint() const override;
  std::string RedactIn(std::string text) const override { return text; }

 private:
  std::shared_ptr<ClientCertificate> certificate_;
};

class UsernamePasswordCredential : public OAuthCredential {
 public:
  UsernamePasswordCredential(SignInOptions options, std::string tenantID, std::string clientID, std::string username,
                             std::string password);
  std::string Kind() const override { return "user name and password"; }

 protected:
  Result<std::string> Form(const std::string& scope) const override;
  std::string Fingerprint() const override;
  std::string RedactIn(std::string text) const override;

 private:
  std::string username_;
  std::string password_;
};

// The credential the AZURE_* variables describe: AZURE_TENANT_ID and
// AZURE_CLIENT_ID, then AZURE_CLIENT_SECRET, else AZURE_CLIENT_CERTIFICATE_PATH
// (with AZURE_CLIENT_CERTIFICATE_PASSWORD), else AZURE_USERNAME and
// AZURE_PASSWORD. An empty variable counts as unset.
Result<std::shared_ptr<TokenCredential>> NewEnvironmentCredential(const SignInOptions& options);

}  // namespace azd::arm
