#include "azure-plugin/arm/credentials.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/environment.h"
#include "azure-plugin/arm/service_error.h"
#include "azure-plugin/arm/url.h"
#include "base/json_parse.h"
#include "base/lenient_json.h"
#include "base/mutex.h"
#include "log/log.h"

namespace azd::arm {

namespace {

using Clock = std::chrono::system_clock;

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// One cached token. fetch serialises the requests for it, so that threads
// asking together wait for one answer instead of each signing in.
struct CachedToken {
  Mutex fetch;  // held while the token is checked and, if stale, renewed
  std::optional<AccessToken> token GUARDED_BY(fetch);
  Clock::time_point renewAt GUARDED_BY(fetch);
};

std::shared_ptr<CachedToken> CacheEntry(const std::string& key) {
  static Mutex mutex;
  // Never freed: tokens may be asked for until the process ends.
  static auto* const cache PT_GUARDED_BY(mutex) = new std::map<std::string, std::shared_ptr<CachedToken>>();
  MutexLock guard(mutex);
  auto& entry = (*cache)[key];
  if (!entry) entry = std::make_shared<CachedToken>();
  return entry;
}

// Azure issues tokens for an hour or so and never for more than a day. The
// clamp keeps a broken or hostile answer from overflowing the expiry time
// (which would make the token look expired at once, and every request sign in
// again) or from keeping a token in use for ever.
constexpr int64_t kMaxTokenLifetimeSeconds = 24 * 60 * 60;

// expires_in of a sign-in answer: an integer, or a text holding one (some
// proxies of the token endpoint send it so), clamped to [0, a day]; 3600
// when the answer has none.
Result<std::chrono::seconds> TokenLifetime(const nlohmann::json& answer) {
  int64_t seconds = 3600;
  const auto it = answer.find("expires_in");
  if (it == answer.end()) return std::chrono::seconds(seconds);
  if (it->is_number_unsigned()) {
    seconds = it->get<uint64_t>() > static_cast<uint64_t>(kMaxTokenLifetimeSeconds) ? kMaxTokenLifetimeSeconds
                                                                                    : it->get<int64_t>();
  } else if (it->is_number_integer()) {
    seconds = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double value = it->get<double>();
    seconds = value >= static_cast<double>(kMaxTokenLifetimeSeconds) ? kMaxTokenLifetimeSeconds
              : value <= 0                                           ? 0
                                                                     : static_cast<int64_t>(value);
  } else if (it->is_string()) {
    // As strtoll reads it: leading white space, a sign, digits, anything after
    // ignored; out of range counts as the nearest end of the range.
    const std::string& text = it->get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) return Fail("the answer's expires_in is not a number", ErrorCode::Remote);
    seconds = value;
  }
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kMaxTokenLifetimeSeconds));
}

}  // namespace

OAuthCredential::OAuthCredential(SignInOptions options, std::string tenantID, std::string clientID)
    : options_(std::move(options)), tenantID_(std::move(tenantID)), clientID_(std::move(clientID)) {
  policies_.push_back(std::make_unique<RetryPolicy>(options_.retry));
  policies_.push_back(std::make_unique<LoggingPolicy>());
}

std::string OAuthCredential::TokenEndpoint() const {
  return JoinUrl(options_.authorityHost, PathEscape(tenantID_) + "/oauth2/v2.0/token");
}

std::string OAuthCredential::CacheKey(const std::string& scope) {
  MutexLock lock(keyMutex_);
  if (key_.empty() || keyScope_ != scope) {
    keyScope_ = scope;
    key_ = Sprintf("%v\n%v\n%v\n%v\n%v", options_.authorityHost, tenantID_, clientID_, scope, Fingerprint());
  }
  return key_;
}

Result<AccessToken> OAuthCredential::GetToken(const std::string& scope) {
  auto entry = CacheEntry(CacheKey(scope));
  MutexLock guard(entry->fetch);
  const auto now = Clock::now();
  if (entry->token && now < entry->renewAt) return *entry->token;
  auto fresh = RequestToken(scope);
  if (!fresh) return fresh;
  const auto lifetime = fresh->expiresOn - now;
  entry->renewAt = fresh->expiresOn - std::min<Clock::duration>(std::chrono::minutes(5), lifetime / 2);
  entry->token = *fresh;
  return fresh;
}

Result<AccessToken> OAuthCredential::RequestToken(const std::string& scope) const {
  const std::string operation = Sprintf("sign-in to tenant '%v' with a %v", tenantID_, Kind());
  auto form = Form(scope);
  if (!form) return Fail(RedactIn(Sprintf("%v: %v", operation, form.error().message)), form.error().code);

  HttpRequest request;
  request.method = "POST";
  request.url = TokenEndpoint();
  request.operation = operation;
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.Set("Accept", "application/json");
  request.body = std::move(*form);
  request.answerLimit = kSignInAnswerLimit;
  const auto sentAt = Clock::now();
  TransportResult result = SendThrough(policies_, *options_.transport, request);
  if (!result || result->status != 200) return Fail(RedactIn(DescribeFailure(operation, result)), ErrorCode::Remote);

  RepairJSONText(result->body);
  auto answer = ParseJSON(result->body);
  if (!answer && IsTooDeep(answer.error())) {
    return Fail(Sprintf("%v: the answer is %v", operation, answer.error().message), ErrorCode::Remote);
  }
  if (!answer) {
    return Fail(Sprintf("%v: the answer is not valid JSON: %v", operation, answer.error().message), ErrorCode::Remote);
  }
  const auto tokenField = answer->find("access_token");
  if (!answer->is_object() || tokenField == answer->end() || !tokenField->is_string() ||
      tokenField->get_ref<const std::string&>().empty()) {
    return Fail(Sprintf("%v: the answer holds no access token", operation), ErrorCode::Remote);
  }
  std::string token = tokenField->get<std::string>();
  // The token goes into a request header as it is: a line break or a NUL in
  // it would end the header there and start another one of the server's
  // choosing.
  if (std::ranges::any_of(token, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return Fail(Sprintf("%v: the answer's access token holds a control character", operation), ErrorCode::Remote);
  }
  RegisterLogSecret(token);
  auto expiresIn = TokenLifetime(*answer);
  if (!expiresIn) return Fail(Sprintf("%v: %v", operation, expiresIn.error().message), expiresIn.error().code);
  LogDebugf("%v: token received, valid for %v s", operation, expiresIn->count());
  return AccessToken{std::move(token), sentAt + *expiresIn};
}

ClientSecretCredential::ClientSecretCredential(SignInOptions options, std::string tenantID, std::string clientID,
                                               std::string secret)
    : OAuthCredential(std::move(options), std::move(tenantID), std::move(clientID)), secret_(std::move(secret)) {}

Result<std::string> ClientSecretCredential::Form(const std::string& scope) const {
  return "grant_type=client_credentials&client_id=" + FormEscape(ClientID()) +
         "&client_secret=" + FormEscape(secret_) + "&scope=" + FormEscape(scope);
}

std::string ClientSecretCredential::Fingerprint() const { return "secret:" + Sha256Hex(secret_); }

std::string ClientSecretCredential::RedactIn(std::string text) const { return RedactSecrets(std::move(text), {secret_}); }

ClientCertificateCredential::ClientCertificateCredential(SignInOptions options, std::string tenantID,
                                                         std::string clientID,
                                                         std::shared_ptr<ClientCertificate> certificate)
    : OAuthCredential(std::move(options), std::move(tenantID), std::move(clientID)),
      certificate_(std::move(certificate)) {}

Result<std::string> ClientCertificateCredential::Form(const std::string& scope) const {
  auto assertion = certificate_->SignAssertion(TokenEndpoint(), ClientID(), Clock::now());
  if (!assertion) return std::unexpected(assertion.error());
  return "grant_type=client_credentials&client_id=" + FormEscape(ClientID()) +
         "&client_assertion_type=" + FormEscape("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
         "&client_assertion=" + FormEscape(*assertion) + "&scope=" + FormEscape(scope);
}

std::string ClientCertificateCredential::Fingerprint() const { return "certificate:" + certificate_->Thumbprint(); }

UsernamePasswordCredential::UsernamePasswordCredential(SignInOptions options, std::string tenantID,
                                                       std::string clientID, std::string username,
                                                       std::string password)
    : OAuthCredential(std::move(options), std::move(tenantID), std::move(clientID)),
      username_(std::move(username)),
      password_(std::move(password)) {}

Result<std::string> UsernamePasswordCredential::Form(const std::string& scope) const {
  return "grant_type=password&client_id=" + FormEscape(ClientID()) + "&username=" + FormEscape(username_) +
         "&password=" + FormEscape(password_) + "&scope=" + FormEscape(scope);
}

std::string UsernamePasswordCredential::Fingerprint() const {
  return "password:" + Sha256Hex(username_ + '\n' + password_);
}

std::string UsernamePasswordCredential::RedactIn(std::string text) const {
  return RedactSecrets(std::move(text), {password_});
}

namespace {

// The secrets of a credential, whichever source they came from (the
// credentials file, host settings or the parent environment), raw and in the
// form they take in a sign-in request body.
void RegisterSignInSecret(const std::string& secret) {
  RegisterLogSecret(secret);
  RegisterLogSecret(FormEscape(secret));
}

}  // namespace

Result<std::shared_ptr<TokenCredential>> NewEnvironmentCredential(const SignInOptions& options) {
  const std::string tenantID = EnvironmentText("AZURE_TENANT_ID");
  if (tenantID.empty()) return Fail("missing environment variable AZURE_TENANT_ID", ErrorCode::Input);
  const std::string clientID = EnvironmentText("AZURE_CLIENT_ID");
  if (clientID.empty()) return Fail("missing environment variable AZURE_CLIENT_ID", ErrorCode::Input);

  if (std::string secret = EnvironmentText("AZURE_CLIENT_SECRET"); !secret.empty()) {
    RegisterSignInSecret(secret);
    return std::make_shared<ClientSecretCredential>(options, tenantID, clientID, std::move(secret));
  }
  if (const std::string path = EnvironmentText("AZURE_CLIENT_CERTIFICATE_PATH"); !path.empty()) {
    const std::string password = EnvironmentText("AZURE_CLIENT_CERTIFICATE_PASSWORD");
    RegisterSignInSecret(password);
    auto certificate = ClientCertificate::Load(path, password);
    if (!certificate) {
      return Fail(Sprintf("AZURE_CLIENT_CERTIFICATE_PATH: %v", certificate.error().message), certificate.error().code);
    }
    return std::make_shared<ClientCertificateCredential>(options, tenantID, clientID, std::move(*certificate));
  }
  std::string username = EnvironmentText("AZURE_USERNAME");
  std::string password = EnvironmentText("AZURE_PASSWORD");
  if (!username.empty() && !password.empty()) {
    RegisterSignInSecret(password);
    return std::make_shared<UsernamePasswordCredential>(options, tenantID, clientID, std::move(username),
                                                        std::move(password));
  }
  if (!username.empty()) return Fail("no value for AZURE_PASSWORD", ErrorCode::Input);
  return Fail("incomplete environment variable configuration. Only AZURE_TENANT_ID and AZURE_CLIENT_ID are set",
              ErrorCode::Input);
}

}  // namespace azd::arm
