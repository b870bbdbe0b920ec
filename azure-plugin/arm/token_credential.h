// A sign-in credential: something that gives bearer tokens for a scope.
//
// Thread-safety: GetToken may be called from several threads at once.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace azd::arm {

struct AccessToken {
  std::string token;  // a secret: never logged, never part of an error text
  std::chrono::system_clock::time_point expiresOn;
};

class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  virtual Result<AccessToken> GetToken(const std::string& scope) = 0;
  // The kind, for log lines: "client secret", "client certificate", "user name and password".
  virtual std::string Kind() const = 0;
  // The application the tokens are issued to (Resource Manager's read budget
  // is kept per principal).
  virtual std::string ClientID() const = 0;
};

}  // namespace azd::arm
