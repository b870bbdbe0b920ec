// Test doubles and fixtures shared by the Resource Manager layer's tests: a
// scripted transport, a fixed-token credential, environment and log capture.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "azure-plugin/arm/http.h"
#include "azure-plugin/arm/token_credential.h"
#include "log/log.h"
#include "tests/support/environment.h"

namespace azd::arm::testing {

// Answers each request with what the handler says and keeps every request.
class FakeTransport : public Transport {
 public:
  using Handler = std::function<TransportResult(const HttpRequest&)>;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  TransportResult Send(const HttpRequest& request) override {
    {
      // The lock covers only the recording. The handler runs outside it, so it may itself call
      // Requests() without deadlock, but a handler called from several threads has to guard its
      // own state.
      std::lock_guard guard(mutex_);
      requests_.push_back(request);
    }
    return handler_(request);
  }

  std::vector<HttpRequest> Requests() const {
    // Returns a copy, so a test can walk the requests while other threads still send.
    std::lock_guard guard(mutex_);
    return requests_;
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

inline HttpResponse Answer(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.entries = std::move(headers);
  return response;
}

class StaticCredential : public TokenCredential {
 public:
  explicit StaticCredential(std::string token = "test-token", std::string clientID = "test-client")
      : token_(std::move(token)), clientID_(std::move(clientID)) {}
  // Records the scope and hands out a token that expires an hour after this call; it has no
  // failing path.
  Result<AccessToken> GetToken(const std::string& scope) override {
    std::lock_guard guard(mutex_);
    scopes.push_back(scope);
    return AccessToken{token_, std::chrono::system_clock::now() + std::chrono::hours(1)};
  }
  std::string Kind() const override { return "static token"; }
  std::string ClientID() const override { return clientID_; }
  // Read without the mutex, so look at it only after the threads that call GetToken have finished.
  std::vector<std::string> scopes;

 private:
  std::string token_;
  std::string clientID_;
  std::mutex mutex_;
};

// Sets environment variables for one test and puts the old values back.
class EnvironmentGuard {
 public:
  EnvironmentGuard() = default;
  // A copied guard would restore the same variables a second time, at whatever moment the copy
  // died.
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  ~EnvironmentGuard() {
    for (const auto& [name, old] : saved_) {
      // No stored value means the variable did not exist, and it goes back to not existing rather
      // than to an empty string.
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Remember(const std::string& name) {
    // Only the value from before the first change counts: after Set(A, 1) and Set(A, 2) the guard
    // must still restore what A held before 1.
    if (saved_.contains(name)) return;
    saved_[name] = azd::testing::GetEnv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every sign-in, trust and tuning variable this layer reads, unset for a test.
inline void ClearAzureEnvironment(EnvironmentGuard& env) {
  // Each name goes through Unset, so env puts the old values back when it is destroyed. Call this
  // before Set, or it removes what the test has just set.
  for (const char* name : {"AZURE_TENANT_ID", "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_USERNAME",
                           "AZURE_PASSWORD", "AZURE_ENVIRONMENT", "AZURE_CLIENT_CERTIFICATE_PATH",
                           "AZURE_CLIENT_CERTIFICATE_PASSWORD", "AZURE_AUTHORITY_HOST",
                           "AZURE_RESOURCE_MANAGER_ENDPOINT", "http_proxy", "https_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE",
                           "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) {
    env.Unset(name);
  }
}

// Sends the process log to a file at the given level while alive.
class LogCapture {
 public:
  // The old level is read before SetLogLevel changes it. Process id and counter together keep
  // captures of parallel test processes, and several in one process, in separate files.
  explicit LogCapture(LogLevel level) : previous_(GetLogLevel()) {
    path_ = std::filesystem::temp_directory_path() /
            ("azd-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".txt");
    std::filesystem::remove(path_);
    EXPECT_TRUE(SetLogOutputFile(path_.string()).ok());
    SetLogLevel(level);
  }
  ~LogCapture() {
    // Logging leaves the file before the file is removed. The output goes to descriptor 2,
    // standard error, whatever it was before; the level returns to its earlier value.
    SetLogOutputFd(2);
    SetLogLevel(previous_);
    std::filesystem::remove(path_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  static inline int counter_ = 0;
  LogLevel previous_;
  std::filesystem::path path_;
};

}  // namespace azd::arm::testing
