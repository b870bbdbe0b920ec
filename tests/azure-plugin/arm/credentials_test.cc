// Sign-in: the credential chosen from the environment with its exact error
// texts, the token requests of each kind, the token cache, the certificate's
// client assertion, and errors that never show a secret.
#include "azure-plugin/arm/credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/certificate.h"
#include "azure-plugin/arm/clouds.h"
#include "azure-plugin/arm/pipeline.h"
#include "azure-plugin/arm/url.h"
#include "log/log.h"
#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/support/system_files.h"

namespace azd::arm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Answer;
using testing::ClearAzureEnvironment;
using testing::EnvironmentGuard;
using testing::FakeTransport;

// Undoes form encoding: %XX becomes one byte and + a blank, so "a%2Bb+c" gives "a+b c". An escape
// needs two characters after the percent sign; a percent sign closer to the end is copied as it
// is.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Splits at & and = before decoding, so an escaped one stays inside its value:
// client_id=client%261 gives client&1. A name without = gets an empty value, a repeated name keeps
// its last value, and an empty body gives one field with an empty name.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // A start equal to body.size() still gets a round, for the empty piece after a final &; the next
  // start lies beyond the size and ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(start, end - start);
    const size_t eq = pair.find('=');
    fields[PercentDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

// EVP_DecodeBlock takes only the standard alphabet and lengths divisible by four, so both are
// restored first. "QQ" becomes "QQ==", decodes to three bytes, and loses one for each padding
// sign, leaving "A".
std::string Base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  while (!text.empty() && text.back() == '=') {  // EVP_DecodeBlock keeps the padding's zero bytes
    out.pop_back();
    text.pop_back();
  }
  return out;
}

// A token endpoint that accepts whatever it is asked and records the forms.
struct TokenEndpoint {
  // expiresIn is pasted into the answer as JSON text, so 3599 arrives as a number and "3599" with
  // its quotes as a string. The handler holds the this pointer: the endpoint has to stay in place
  // and outlive every request through its transport.
  explicit TokenEndpoint(std::string expiresIn = "3599") {
    transport = std::make_shared<FakeTransport>([this, expiresIn](const HttpRequest&) -> TransportResult {
      // The number in the token tells which request issued it, so a test can tell a cached token
      // from a new one.
      const int n = ++issued;
      return Answer(200, R"({"token_type":"Bearer","expires_in":)" + expiresIn + R"(,"access_token":"tok-)" +
                             std::to_string(n) + R"("})");
    });
  }
  SignInOptions Options(const std::string& authority = "https://login.example.com") const {
    SignInOptions options{authority, transport, {}};
    options.retry.sleep = [](std::chrono::milliseconds) {};
    return options;
  }
  std::shared_ptr<FakeTransport> transport;
  // Atomic because FakeTransport calls the handler outside its lock, possibly from several threads
  // at once.
  std::atomic<int> issued{0};
};

TEST(EnvironmentCredential, ChoosesTheKindOrFailsWithTheExactText) {
  // Nothing here creates this file, so a case that reaches the certificate shows it by the error
  // about the missing file.
  const std::string certificatePath = (std::filesystem::temp_directory_path() / "azd-cred-choice-missing.pem").string();
  // A FIFO without a writer would hold a reader for ever.
#ifdef _WIN32
  // Windows' file systems hold no FIFO; its null device is the file that is
  // not a regular one.
  const std::string fifo = "NUL";
#else
  const std::string fifo =
      std::filesystem::temp_directory_path() / ("azd-cred-choice-" + std::to_string(::getpid()) + ".fifo");
  // mkfifo fails if the path exists, as it would after a broken-off run with the same process id.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string kind;   // expected kind, or
    std::string error;  // expected error text
  };
  // The rows pin down the order: tenant, client, then secret, certificate, and user with password.
  // A set but empty variable counts as missing. An unreadable certificate is an error of its own
  // and does not fall through to a user and password that are also set.
  const std::vector<Case> cases = {
      {"nothing", {}, "", "missing environment variable AZURE_TENANT_ID"},
      {"empty tenant", {{"AZURE_TENANT_ID", ""}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "s"}}, "",
       "missing environment variable AZURE_TENANT_ID"},
      {"no client", {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_SECRET", "s"}}, "",
       "missing environment variable AZURE_CLIENT_ID"},
      {"secret", {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "s"}}, "client secret", ""},
      {"secret before everything",
       {{"AZURE_TENANT_ID", "t"},
        {"AZURE_CLIENT_ID", "c"},
        {"AZURE_CLIENT_SECRET", "s"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", certificatePath},
        {"AZURE_USERNAME", "u"},
        {"AZURE_PASSWORD", "p"}},
       "client secret",
       ""},
      {"certificate before user",
       {{"AZURE_TENANT_ID", "t"},
        {"AZURE_CLIENT_ID", "c"},
        {"AZURE_CLIENT_CERTIFICATE_PATH", certificatePath},
        {"AZURE_USERNAME", "u"},
        {"AZURE_PASSWORD", "p"}},
       "",
       "AZURE_CLIENT_CERTIFICATE_PATH: cannot read the client certificate file '" + certificatePath + "': open " +
           certificatePath + ": " + azd::testing::NotFoundText(false)},
      {"certificate that is a FIFO",
       {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_CERTIFICATE_PATH", fifo}},
       "",
       "AZURE_CLIENT_CERTIFICATE_PATH: cannot read the client certificate file '" + fifo + "': read " + fifo +
           ": not a regular file"},
      {"user and password", {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_USERNAME", "u"}, {"AZURE_PASSWORD", "p"}},
       "user name and password", ""},
      {"empty secret counts as unset",
       {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", ""}, {"AZURE_USERNAME", "u"}, {"AZURE_PASSWORD", "p"}},
       "user name and password",
       ""},
      {"user without password", {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_USERNAME", "u"}}, "",
       "no value for AZURE_PASSWORD"},
      {"user with empty password",
       {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_USERNAME", "u"}, {"AZURE_PASSWORD", ""}}, "",
       "no value for AZURE_PASSWORD"},
      {"password without user", {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}, {"AZURE_PASSWORD", "p"}}, "",
       "incomplete environment variable configuration. Only AZURE_TENANT_ID and AZURE_CLIENT_ID are set"},
      {"only tenant and client", {{"AZURE_TENANT_ID", "t"}, {"AZURE_CLIENT_ID", "c"}}, "",
       "incomplete environment variable configuration. Only AZURE_TENANT_ID and AZURE_CLIENT_ID are set"},
  };
  TokenEndpoint endpoint;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the row's variables are set, so that a row naming two variables really runs
    // with those two.
    EnvironmentGuard env;
    ClearAzureEnvironment(env);
    for (const auto& [name, value] : c.variables) env.Set(name, value);
    auto credential = NewEnvironmentCredential(endpoint.Options());
    if (c.error.empty()) {
      ASSERT_TRUE(credential.has_value()) << credential.error().message;
      EXPECT_EQ((*credential)->Kind(), c.kind);
      EXPECT_EQ((*credential)->ClientID(), "c");
    } else {
      ASSERT_FALSE(credential.has_value());
      EXPECT_EQ(credential.error().message, c.error);
    }
  }
  EXPECT_TRUE(endpoint.transport->Requests().empty()) << "choosing a credential sends nothing";
#ifndef _WIN32
  std::filesystem::remove(fifo);
#endif
}

TEST(TokenRequests, ClientSecretAndPasswordFormsAreEscapedAndComplete) {
  TokenEndpoint endpoint;
  // The slashes in the tenant have to be escaped, or "tenant/../x" would name another path on the
  // sign-in host. The secret holds +, &, = and %, the characters that change a form's meaning when
  // they go unescaped.
  ClientSecretCredential secret(endpoint.Options("https://login.example.com/"), "tenant/../x", "client&1", "s3cr+t&x=y%z");
  ASSERT_TRUE(secret.GetToken("https://management.core.windows.net//.default").has_value());
  UsernamePasswordCredential user(endpoint.Options(), "contoso.example", "client-2", "me@contoso.example", "p@ss word&=+");
  ASSERT_TRUE(user.GetToken("https://management.core.windows.net//.default").has_value());

  const auto requests = endpoint.transport->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // The authority's closing slash is not doubled. The dots stay as they are because the escaped
  // segment as a whole is not a dot segment.
  EXPECT_EQ(requests[0].url, "https://login.example.com/tenant%2F..%2Fx/oauth2/v2.0/token");
  EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].headers.Get("Authorization"), std::nullopt);
  // Compares the whole map, so an extra field fails as surely as a missing one.
  EXPECT_EQ(ParseForm(requests[0].body),
            (std::map<std::string, std::string>{{"grant_type", "client_credentials"},
                                                {"client_id", "client&1"},
                                                {"client_secret", "s3cr+t&x=y%z"},
                                                {"scope", "https://management.core.windows.net//.default"}}));
  EXPECT_EQ(requests[1].url, "https://login.example.com/contoso.example/oauth2/v2.0/token");
  EXPECT_EQ(ParseForm(requests[1].body),
            (std::map<std::string, std::string>{{"grant_type", "password"},
                                                {"client_id", "client-2"},
                                                {"username", "me@contoso.example"},
                                                {"password", "p@ss word&=+"},
                                                {"scope", "https://management.core.windows.net//.default"}}));
}

TEST(TokenCache, OneRequestPerAuthorityTenantClientScopeAndCredential) {
  TokenEndpoint endpoint;
  const std::string scope = "https://management.core.windows.net//.default";
  auto make = [&](std::string authority, std::string tenant, std::string client, std::string secret) {
    return ClientSecretCredential(endpoint.Options(authority), tenant, client, secret);
  };
  // The cache belongs to the process, not to a credential, so the tests of this file share it; a
  // host name of its own keeps each test from meeting another's tokens.
  auto first = make("https://cache.example.com", "t", "c", "s1");
  auto token = first.GetToken(scope);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->token, "tok-1");
  EXPECT_EQ(first.GetToken(scope)->token, "tok-1");
  // Another credential object with the same values shares the process cache.
  EXPECT_EQ(make("https://cache.example.com", "t", "c", "s1").GetToken(scope)->token, "tok-1");
  EXPECT_EQ(endpoint.issued.load(), 1);
  // Any part of the key that differs asks anew.
  EXPECT_EQ(make("https://cache.example.com", "t", "c", "s2").GetToken(scope)->token, "tok-2");
  EXPECT_EQ(make("https://cache.example.com", "t2", "c", "s1").GetToken(scope)->token, "tok-3");
  EXPECT_EQ(make("https://cache.example.com", "t", "c2", "s1").GetToken(scope)->token, "tok-4");
  EXPECT_EQ(make("https://cache2.example.com", "t", "c", "s1").GetToken(scope)->token, "tok-5");
  EXPECT_EQ(first.GetToken("https://management.core.usgovcloudapi.net//.default")->token, "tok-6");
  // The user name s1 is the text of the first client secret, and yet the token cached for that
  // secret must not be served for it.
  UsernamePasswordCredential user(endpoint.Options("https://cache.example.com"), "t", "c", "s1", "x");
  EXPECT_EQ(user.GetToken(scope)->token, "tok-7");
}

TEST(TokenCache, ConcurrentCallersWaitForOneRequest) {
  TokenEndpoint endpoint;
  ClientSecretCredential credential(endpoint.Options("https://concurrent.example.com"), "t", "c", "s");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // The cache starts empty for this key, so several threads may miss at once. A second sign-in
  // would issue tok-2 and show in both counts below.
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      if (auto token = credential.GetToken("scope/.default"); token && token->token == "tok-1") ++good;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 32);
  EXPECT_EQ(endpoint.issued.load(), 1);
}

TEST(TokenCache, TokenNearItsExpiryIsRenewedAndStringExpiryIsAccepted) {
  // A lifetime of zero seconds makes the token stale at once. The first call still gets it, the
  // second signs in anew.
  TokenEndpoint shortLived("\"0\"");
  ClientSecretCredential credential(shortLived.Options("https://expiry.example.com"), "t", "c", "s");
  EXPECT_EQ(credential.GetToken("scope/.default")->token, "tok-1");
  EXPECT_EQ(credential.GetToken("scope/.default")->token, "tok-2");

  TokenEndpoint stringExpiry("\"3599\"");
  ClientSecretCredential cached(stringExpiry.Options("https://expiry2.example.com"), "t", "c", "s");
  auto token = cached.GetToken("scope/.default");
  ASSERT_TRUE(token.has_value());
  // 3599 seconds are 59 minutes and 59 seconds, so the bound of 59 minutes leaves the test 59
  // seconds to get here.
  EXPECT_GT(token->expiresOn, std::chrono::system_clock::now() + std::chrono::minutes(59));
  EXPECT_EQ(cached.GetToken("scope/.default")->token, "tok-1");
}

// Whatever expires_in holds, the expiry is a sane time: a huge value must not
// overflow (an expiry in the past would sign in again before every request),
// a negative one means the token is stale at once.
TEST(TokenCache, ExpiresInOfAnyValueGivesASaneExpiry) {
  using std::chrono::seconds;
  constexpr seconds kDay{24 * 60 * 60};
  struct Case {
    std::string expiresIn;  // JSON text
    seconds lifetime;       // of the token, as the expiry shows it
    int signIns;            // for two calls
  };
  // Lifetimes above a day are cut to a day: 172800 seconds, two days, count as 86400, and so do
  // numbers too large for 64 bits. Fractions are dropped, 1800.9 to 1800. Below zero the lifetime
  // is zero, so -5 needs a sign-in for each of the two calls. A token with 120 seconds left is
  // still served from the cache.
  const Case cases[] = {
      {"3599", seconds(3599), 1},
      {"\"3599\"", seconds(3599), 1},
      {"\" 120 s\"", seconds(120), 1},  // read as strtoll reads it, as before
      {"9223372036854775807", kDay, 1},
      {"18446744073709551615", kDay, 1},
      {"\"99999999999999999999999\"", kDay, 1},
      {"1e300", kDay, 1},
      {"172800", kDay, 1},
      {"1800.9", seconds(1800), 1},
      {"true", seconds(3600), 1},  // not a number at all: the default lifetime, as before
      {"-5", seconds(0), 2},
      {"-9223372036854775808", seconds(0), 2},
      {"\"-99999999999999999999999\"", seconds(0), 2},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    TokenEndpoint endpoint(c.expiresIn);
    // A host name for each row. On a shared one the second row would be served the first row's
    // cached token and issue none.
    ClientSecretCredential credential(endpoint.Options("https://lifetime-" + std::to_string(round++) + ".example.com"),
                                      "t", "c", "s");
    // The expiry is computed somewhere between the two clock readings, so it has to lie between
    // before + lifetime and after + lifetime, however long the call takes.
    const auto before = std::chrono::system_clock::now();
    auto token = credential.GetToken("scope/.default");
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(token.has_value()) << token.error().message;
    EXPECT_GE(token->expiresOn, before + c.lifetime);
    EXPECT_LE(token->expiresOn, after + c.lifetime);
    ASSERT_TRUE(credential.GetToken("scope/.default").has_value());
    EXPECT_EQ(endpoint.issued.load(), c.signIns);
  }
}

// A token the sign-in refused never reaches a request: the Resource Manager
// request is not sent at all.
TEST(TokenRequests, ARefusedTokenNeverReachesARequestHeader) {
  // One transport serves both sides, so its record shows everything sent. A POST is the sign-in,
  // anything else a Resource Manager request. In the raw string \r\n is a JSON escape and turns
  // into a real line break only when the answer is parsed.
  auto transport = std::make_shared<FakeTransport>([](const HttpRequest& request) -> TransportResult {
    if (request.method == "POST") return Answer(200, R"({"access_token":"good\r\nX-Injected: yes","expires_in":3600})");
    return Answer(200, R"({"value":[]})");
  });
  SignInOptions signIn{"https://refused.example.com", transport, {}};
  signIn.retry.sleep = [](std::chrono::milliseconds) {};
  auto credential = std::make_shared<ClientSecretCredential>(signIn, "t", "c", "s");
  ClientOptions options;
  options.cloud = AzurePublicCloud();
  options.cloud.resourceManagerEndpoint = "https://management.refused.example.com";
  options.transport = transport;
  options.retry.sleep = [](std::chrono::milliseconds) {};
  auto pipeline = Pipeline::Create("sub-refused-token", credential, options);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().message;
  auto page = (*pipeline)->GetJSON("list", "https://management.refused.example.com/subscriptions/x?api-version=1");
  ASSERT_FALSE(page.has_value());
  EXPECT_THAT(page.error().message, HasSubstr("the answer's access token holds a control character"));
  // A list request that went out would be recorded here with a method other than POST and fail the
  // first check.
  for (const HttpRequest& request : transport->Requests()) {
    EXPECT_EQ(request.method, "POST") << request.url;
    EXPECT_FALSE(request.headers.Get("Authorization").has_value()) << request.url;
  }
}

// Every token received is masked in later log lines.
TEST(TokenRequests, TheTokenIsRegisteredWithTheLogger) {
  auto transport = std::make_shared<FakeTransport>([](const HttpRequest&) -> TransportResult {
    return Answer(200, R"({"access_token":"eyJ0eXAi.registered-token.sig","expires_in":3600})");
  });
  SignInOptions options{"https://registered.example.com", transport, {}};
  ClientSecretCredential credential(options, "t", "c", "s");
  ASSERT_TRUE(credential.GetToken("scope/.default").has_value());
  // Only the token is replaced and the word before it stays. The masking is a plain function that
  // is handed no credential, so GetToken must have registered the token for the whole process.
  EXPECT_EQ(MaskLogSecrets("Bearer eyJ0eXAi.registered-token.sig"), "Bearer ***");
}

TEST(TokenRequests, FailuresNameTheSignInAndNeverTheSecret) {
  struct Case {
    const char* name;
    // Given out in order, one for each request; the last one repeats when there are more requests
    // than answers.
    std::vector<TransportResult> answers;
    std::string expected;
    size_t sends;
  };
  // The & is written %26 in a form, so the secret has two spellings and both have to be hidden
  // when a server echoes the request.
  const std::string secret = "Sup3r~Secret&Value";
  const std::string op = "sign-in to tenant 'tenant-1' with a client secret: ";
  // Answers 429 and 503 are tried again, up to six tries in all; 400, 401 and the network failure
  // below are not. A line break in error_description becomes one blank, so the message stays on
  // one line. The JSON library's own message also quotes the text it last read; the expected texts
  // end before that quote, which for the broken answer would hold the secret. Its column 36
  // follows 17 characters up to the opening quote and the secret's 18.
  const std::vector<Case> cases = {
      {"invalid client",
       {Answer(401, R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided.\r\nTrace ID: 1\r\nCorrelation ID: 2","error_codes":[7000215]})")},
       op + "status 401 (invalid_client): AADSTS7000215: Invalid client secret provided. Trace ID: 1 Correlation ID: 2",
       1},
      {"an echo of the request",
       {Answer(400, "bad request: client_secret=" + FormEscape(secret) + " or " + secret)},
       op + "status 400: bad request: client_secret=[REDACTED] or [REDACTED]", 1},
      {"throttled, then served", {Answer(429, "{}", {{"Retry-After", "1"}}), Answer(200, R"({"access_token":"x","expires_in":60})")}, "", 2},
      {"unavailable throughout", {Answer(503, R"({"error":"temporarily_unavailable","error_description":"busy"})")},
       op + "status 503 (temporarily_unavailable): busy (gave up after 6 tries)", 6},
      {"no token in a success", {Answer(200, R"({"token_type":"Bearer"})")}, op + "the answer holds no access token", 1},
      {"not JSON", {Answer(200, "<html>")},
       op + "the answer is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - "
            "invalid literal",
       1},
      {"a secret in a broken answer", {Answer(200, "{\"access_token\":\"" + secret)},
       op + "the answer is not valid JSON: parse error at line 1, column 36: syntax error while parsing value - "
            "invalid string: missing closing quote",
       1},
      // A token goes into a request header as it is: a line break would start
      // a header of the server's choosing, a NUL would cut it short.
      {"line break in the token", {Answer(200, R"({"access_token":"abc\r\nX-Injected: 1","expires_in":60})")},
       op + "the answer's access token holds a control character", 1},
      {"line feed alone", {Answer(200, R"({"access_token":"abc\ndef"})")},
       op + "the answer's access token holds a control character", 1},
      {"NUL in the token", {Answer(200, R"({"access_token":"abc\u0000def"})")},
       op + "the answer's access token holds a control character", 1},
      {"DEL in the token", {Answer(200, R"({"access_token":"abc\u007fdef"})")},
       op + "the answer's access token holds a control character", 1},
      {"expires_in that is no number", {Answer(200, R"({"access_token":"abc","expires_in":"soon"})")},
       op + "the answer's expires_in is not a number", 1},
      {"network failure", {std::unexpected(TransportError{"Could not resolve host: login.example.com", false})},
       op + "Could not resolve host: login.example.com", 1},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    auto transport = std::make_shared<FakeTransport>([&](const HttpRequest&) -> TransportResult {
      // The single 503 answer serves all six tries this way. A row needs at least one answer, or
      // size() - 1 would wrap around.
      return c.answers[std::min(calls++, c.answers.size() - 1)];
    });
    // A fresh host name for each row, because the token cache outlives the row and the throttled
    // row's token must not answer a later one.
    SignInOptions options{"https://fail-" + std::to_string(round++) + ".example.com", transport, {}};
    options.retry.sleep = [](std::chrono::milliseconds) {};
    ClientSecretCredential credential(options, "tenant-1", "client-1", secret);
    auto token = credential.GetToken("scope/.default");
    EXPECT_EQ(calls, c.sends);
    if (c.expected.empty()) {
      EXPECT_TRUE(token.has_value());
      continue;
    }
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message, c.expected);
    EXPECT_THAT(token.error().message, Not(HasSubstr(secret)));
  }
}

// A self-signed RSA certificate and its key, made for the test.
struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
  std::string encryptedKeyPem;  // with the password "key-pass"
  std::string pkcs12;           // with the password "p12-pass"
  std::string sha1Thumbprint;   // base64url of the DER's SHA-1
  std::shared_ptr<EVP_PKEY> publicKey;
};

// Takes over the BIO and frees it. The data pointer leads into the BIO's own memory, so the text
// is copied out first.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

TestCertificate MakeCertificate() {
  TestCertificate result;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("azd test"), -1, -1, 0);
  // Issuer and subject are the same name, as in every self-signed certificate. The signature comes
  // last because it covers the fields set before it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  result.certificatePem = BioText(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  result.keyPem = BioText(bio);
  bio = BIO_new(BIO_s_mem());
  // 8 is the length of "key-pass", which OpenSSL takes apart from the text.
  PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), "key-pass", 8, nullptr, nullptr);
  result.encryptedKeyPem = BioText(bio);
  PKCS12* p12 = PKCS12_create("p12-pass", "azd", key, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  // With a null der, i2d_PKCS12 allocates the buffer itself, hence OPENSSL_free below.
  const int length = i2d_PKCS12(p12, &der);
  result.pkcs12.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  PKCS12_free(p12);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // X509_digest hashes the certificate's DER form, so the thumbprint is the same whichever file
  // form the certificate is loaded from.
  X509_digest(cert, EVP_sha1(), digest, &digestLength);
  result.sha1Thumbprint = Base64UrlEncode(std::string(reinterpret_cast<char*>(digest), digestLength));
  // The local key is one reference. The result needs a second one of its own, or the EVP_PKEY_free
  // below would leave it with a freed key.
  EVP_PKEY_up_ref(key);
  result.publicKey.reset(key, EVP_PKEY_free);
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

TEST(ClientCertificate, SignsAVerifiableAssertionFromEveryFileForm) {
  const TestCertificate made = MakeCertificate();
  const auto dir = std::filesystem::temp_directory_path() / ("azd-cert-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of its statement, so the bytes are written out before
  // the path is returned. Binary mode keeps the PKCS#12 bytes as they are on platforms that
  // translate line ends.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  struct Case {
    const char* name;
    std::string path;
    std::string password;
  };
  // The rows for broken files below use the paths of cases[2] and cases[3], so new rows belong at
  // the end.
  const std::vector<Case> cases = {
      {"PEM certificate then key", write("a.pem", made.certificatePem + made.keyPem), ""},
      {"PEM key then certificate", write("b.pem", made.keyPem + made.certificatePem), ""},
      {"PEM with an encrypted key", write("c.pem", made.certificatePem + made.encryptedKeyPem), "key-pass"},
      {"PKCS#12", write("d.pfx", made.pkcs12), "p12-pass"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificate = ClientCertificate::Load(c.path, c.password);
    ASSERT_TRUE(certificate.has_value()) << certificate.error().message;
    EXPECT_EQ((*certificate)->Thumbprint(), made.sha1Thumbprint);

    auto transport = std::make_shared<FakeTransport>([](const HttpRequest&) -> TransportResult {
      return Answer(200, R"({"access_token":"cert-token","expires_in":3599})");
    });
    // A cached token would mean no request, and Requests().at(0) below would throw; hence a host
    // name for each row.
    const std::string authority = "https://cert-" + std::to_string(round++) + ".example.com";
    ClientCertificateCredential credential({authority, transport, {}}, "tenant-9", "app-9", *certificate);
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(credential.GetToken("https://management.azure.com/.default").has_value());
    const auto form = ParseForm(transport->Requests().at(0).body);
    EXPECT_EQ(form.at("grant_type"), "client_credentials");
    EXPECT_EQ(form.at("client_id"), "app-9");
    EXPECT_EQ(form.at("client_assertion_type"), "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    EXPECT_EQ(form.count("client_secret"), 0u);

    const std::string jwt = form.at("client_assertion");
    // A JWT is header, claims and signature joined by dots, and base64url text holds no dot, so
    // the first two dots are the borders.
    const size_t dot1 = jwt.find('.');
    const size_t dot2 = jwt.find('.', dot1 + 1);
    const auto header = nlohmann::json::parse(Base64UrlDecode(jwt.substr(0, dot1)));
    const auto claims = nlohmann::json::parse(Base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
    // x5t carries the certificate's SHA-1 thumbprint, by which the server finds the key to verify
    // with.
    EXPECT_EQ(header, (nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", made.sha1Thumbprint}}));
    EXPECT_EQ(claims["aud"], authority + "/tenant-9/oauth2/v2.0/token");
    EXPECT_EQ(claims["iss"], "app-9");
    EXPECT_EQ(claims["sub"], "app-9");
    // 36 characters are the length of a UUID in text form, 32 hex digits and 4 hyphens.
    EXPECT_EQ(claims["jti"].get<std::string>().size(), 36u);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    // nbf has one second of leeway against the clock read before the call; exp may follow it by
    // ten minutes at most.
    EXPECT_GE(claims["nbf"].get<int64_t>(), now - 1);
    EXPECT_GT(claims["exp"].get<int64_t>(), claims["nbf"].get<int64_t>());
    EXPECT_LE(claims["exp"].get<int64_t>() - claims["nbf"].get<int64_t>(), 600);

    // The signature covers the encoded header and claims with the dot between them, exactly as
    // sent, not the decoded JSON.
    const std::string signingInput = jwt.substr(0, dot2);
    const std::string signature = Base64UrlDecode(jwt.substr(dot2 + 1));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, made.publicKey.get()), 1);
    // 1 means the signature fits; a mismatch gives 0 and other failures may give negative values,
    // so the result is not read as a truth value.
    EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()),
              1);
    EVP_MD_CTX_free(ctx);
  }

  // Unreadable forms: the error names the file and its problem, never the password.
  const std::vector<Case> broken = {
      {"wrong PKCS#12 password", cases[3].path, "not-the-p12-pass"},
      {"encrypted key without password", cases[2].path, ""},
      {"certificate without key", write("e.pem", made.certificatePem), ""},
      {"key without certificate", write("f.pem", made.keyPem), ""},
      {"garbage", write("g.bin", "definitely not a certificate"), "garbage-pass"},
      {"missing", (dir / "none.pem").string(), ""},
      {"directory", dir.string(), ""},
      {"larger than any certificate file", write("h.pem", made.certificatePem + made.keyPem +
                                                          std::string(kMaxClientCertificateFileBytes, '\n')),
       ""},
  };
  // The oversized file holds a valid certificate and key followed by line feeds, so its size is
  // the only reason to refuse it.
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    auto certificate = ClientCertificate::Load(c.path, c.password);
    ASSERT_FALSE(certificate.has_value());
    EXPECT_THAT(certificate.error().message, HasSubstr(c.path));
    // Every string contains the empty one, so the check would fail for rows without a password.
    if (!c.password.empty()) {
      EXPECT_THAT(certificate.error().message, Not(HasSubstr(c.password)));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace azd::arm
