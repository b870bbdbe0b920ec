// The token endpoint: the three grants, their refusals in the sign-in
// service's error shape, and token expiry as Resource Manager sees it.
#include <gtest/gtest.h>

#include "azure-plugin/arm/clouds.h"
#include "tests/tools/azure-sim/sim_client.h"

namespace azd::sim {
namespace {

using namespace azd::sim::testing;
using nlohmann::json;

// Signs in at the token endpoint of a running simulator and checks what comes back. Each test on
// the fixture gets a fresh simulator with the demo scenario plus the client "cert-app", while the
// two certificates are made once and shared. For certificate sign-in, AssertionHeader and
// AssertionClaims give the JSON, SignJwt signs it and SendAssertion posts it. Granted tokens are
// tried on a Resource Manager request by ExpectUsable; refusals are compared by status and error
// code.
class SignInTest : public ::testing::Test {
 protected:
  // Runs before the first SetUp, which needs cert_. The tests only read the certificates, so
  // sharing them carries nothing from one test to the next.
  static void SetUpTestSuite() {
    cert_ = MakeTestCertificate("signin test");
    other_ = MakeTestCertificate("not registered");
  }

  void SetUp() override {
    Scenario scenario = DemoScenario();
    // Only cert_ is registered; other_ stays out of the scenario and serves as the unknown
    // certificate. This has to happen before the scenario is moved into the simulator.
    scenario.credentials.push_back({kTenant, "cert-app", "", cert_.certificatePem, "", ""});
    sim_ = std::make_unique<Simulator>(std::move(scenario));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs into a client_
    // that was not created.
    ASSERT_TRUE(sim_->Start());
    client_ = std::make_unique<SimClient>(*sim_);
  }

  json AssertionClaims() const {
    // Read once so that the three times agree: the assertion is valid from this second and for 600
    // seconds.
    const long long now = NowSeconds();
    // The audience is the token endpoint itself, and issuer and subject are both the client ID.
    // FaultyAssertionsAreRefused changes these one at a time and expects a refusal for each.
    return {{"aud", client_->TokenEndpoint()}, {"iss", "cert-app"}, {"sub", "cert-app"},
            {"jti", "b1c2d3e4-0000-4000-8000-000000000001"}, {"nbf", now}, {"iat", now}, {"exp", now + 600}};
  }
  json AssertionHeader(const TestCertificate& cert) const {
    // x5t names the signing certificate by its thumbprint. The header doesn't tie itself to a key:
    // the caller has to sign with the private key of the same certificate, or mixes them on
    // purpose.
    return {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", Thumbprint(cert.certificatePem)}};
  }
  Reply SendAssertion(const std::string& assertion) {
    // The assertion stands in place of a client secret. All other fields are fixed, so a refusal
    // comes down to the assertion passed in.
    return client_->RequestToken({{"grant_type", "client_credentials"},
                                  {"client_id", "cert-app"},
                                  {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                                  {"client_assertion", assertion},
                                  {"scope", kScope}});
  }

  // Static because SetUpTestSuite, itself static, fills them; inline lets them be defined inside
  // the class.
  static inline TestCertificate cert_, other_;
  // Declared before client_ and so destroyed after it: the client, built from this simulator, goes
  // first.
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<SimClient> client_;
};

// A token that Resource Manager accepts.
void ExpectUsable(SimClient& client, const Reply& reply) {
  // An ASSERT in a helper returns from the helper only; the calling test, and any loop in it, goes
  // on. Here it keeps the body of a refusal from being read as a grant.
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = reply.Json();
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(body["expires_in"], 3599);
  // Checked first because the token is converted to a string below, and the JSON library throws if
  // the value is of another type.
  ASSERT_TRUE(body["access_token"].is_string());
  // The token has to work, not just be present: it must open a list of resource groups.
  EXPECT_EQ(client.Get(ArmPath("/resourcegroups", "2021-04-01"), body["access_token"]).status, 200);
}

TEST_F(SignInTest, ClientSecretIsAcceptedForTheScopesOfEveryCloud) {
  for (const char* scope : {"https://management.core.windows.net//.default", "https://management.azure.com/.default",
                            "https://management.azure.com//.default", "https://management.core.chinacloudapi.cn//.default",
                            "https://management.core.usgovcloudapi.net//.default"}) {
    SCOPED_TRACE(scope);
    ExpectUsable(*client_, client_->RequestToken({{"grant_type", "client_credentials"},
                                                  {"client_id", kClientId},
                                                  {"client_secret", kSecret},
                                                  {"scope", scope}}));
  }
}

// The simulator takes its clouds from the client's table: a cloud added
// there signs in here without a second list to keep in step.
TEST_F(SignInTest, ClientSecretIsAcceptedForTheScopeOfEveryCloudTheClientKnows) {
  for (const arm::CloudConfiguration& cloud : arm::KnownClouds()) {
    SCOPED_TRACE(cloud.name);
    ExpectUsable(*client_, client_->RequestToken({{"grant_type", "client_credentials"},
                                                  {"client_id", kClientId},
                                                  {"client_secret", kSecret},
                                                  {"scope", cloud.Scope()}}));
  }
}

TEST_F(SignInTest, PasswordGrantAcceptsTheUserWhateverTheCaseOfTheName) {
  ExpectUsable(*client_, client_->RequestToken({{"grant_type", "password"},
                                                {"client_id", kClientId},
                                                {"username", "Demo.User@Contoso.example"},
                                                {"password", "sim-demo-password"},
                                                {"scope", std::string(kScope) + " openid profile offline_access"}}));
}

TEST_F(SignInTest, CertificateAssertionIsAccepted) {
  ExpectUsable(*client_, SendAssertion(SignJwt(AssertionHeader(cert_), AssertionClaims(), cert_.privateKeyPem)));
}

TEST_F(SignInTest, RefusalsHaveTheServiceErrorShape) {
  // error is the OAuth error word; code is the service's own number, expected both in error_codes
  // and at the start of the description. The tenant is kept apart from the form because
  // RequestToken takes it separately.
  struct Case {
    const char* name;
    httplib::Params form;
    std::string tenant;
    int status;
    const char* error;
    int code;
  };
  const httplib::Params good = {
      {"grant_type", "client_credentials"}, {"client_id", kClientId}, {"client_secret", kSecret}, {"scope", kScope}};
  // Gives a copy of the good form with one field changed. httplib::Params is a multimap, so
  // without the erase the old value would stay beside the new one. An empty value drops the field:
  // with("scope", "") sends three fields, none of them a scope.
  auto with = [&](const std::string& key, const std::string& value) {
    httplib::Params p = good;
    p.erase(key);
    if (!value.empty()) p.emplace(key, value);
    return p;
  };
  // The client-credentials cases each depart from an acceptable request in one point, which ties
  // the code to that point. Absent fields don't all share a code: a missing client ID, grant type
  // or user name gives 900144, a missing scope 90014.
  const std::vector<Case> cases = {
      {"wrong secret", with("client_secret", "nope"), kTenant, 401, "invalid_client", 7000215},
      {"no secret or assertion", with("client_secret", ""), kTenant, 401, "invalid_client", 7000218},
      {"unknown client", with("client_id", "00000000-0000-0000-0000-000000000000"), kTenant, 400,
       "unauthorized_client", 700016},
      {"unknown tenant", good, "contoso.onmicrosoft.com", 400, "invalid_request", 90002},
      {"no grant type", with("grant_type", ""), kTenant, 400, "invalid_request", 900144},
      {"unsupported grant", with("grant_type", "authorization_code"), kTenant, 400, "unsupported_grant_type", 70003},
      {"no client id", with("client_id", ""), kTenant, 400, "invalid_request", 900144},
      {"no scope", with("scope", ""), kTenant, 400, "invalid_request", 90014},
      {"graph scope", with("scope", "https://graph.microsoft.com/.default"), kTenant, 400, "invalid_scope", 70011},
      {"audience without .default", with("scope", "https://management.azure.com/"), kTenant, 400, "invalid_scope",
       70011},
      {"wrong password",
       {{"grant_type", "password"}, {"client_id", kClientId}, {"username", "demo.user@contoso.example"},
        {"password", "guess"}, {"scope", kScope}},
       kTenant, 400, "invalid_grant", 50126},
      {"unknown user",
       {{"grant_type", "password"}, {"client_id", kClientId}, {"username", "nobody@contoso.example"},
        {"password", "sim-demo-password"}, {"scope", kScope}},
       kTenant, 400, "invalid_grant", 50034},
      {"password without user name",
       {{"grant_type", "password"}, {"client_id", kClientId}, {"password", "x"}, {"scope", kScope}},
       kTenant, 400, "invalid_request", 900144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = client_->RequestToken(c.form, c.tenant);
    EXPECT_EQ(r.status, c.status);
    // Not const on purpose of the lookups below: operator[] then yields null for an absent key, so
    // a missing field shows up as a failed comparison.
    json body = r.Json();
    EXPECT_EQ(body["error"], c.error);
    EXPECT_EQ(body["error_codes"], json::array({c.code}));
    const std::string description = body.value("error_description", "");
    // rfind with position 0 tries only the start of the text, so this is a prefix test. For code
    // 70011 the description must begin with "AADSTS70011: "; the colon keeps a longer number from
    // passing.
    EXPECT_EQ(description.rfind("AADSTS" + std::to_string(c.code) + ": ", 0), 0u) << description;
    EXPECT_NE(description.find("\r\nTrace ID: "), std::string::npos);
    EXPECT_TRUE(body["trace_id"].is_string() && body["correlation_id"].is_string() && body["timestamp"].is_string());
    EXPECT_FALSE(body.contains("access_token"));
  }
}

TEST_F(SignInTest, FaultyAssertionsAreRefused) {
  const long long now = NowSeconds();
  // Starts from fresh valid claims each time and overrides one, so the changes of different cases
  // don't add up.
  auto claims = [&](const char* key, json value) {
    json c = AssertionClaims();
    c[key] = value;
    return c;
  };
  const json header = AssertionHeader(cert_);
  json noneHeader = header;
  noneHeader["alg"] = "none";
  json unknownX5t = header;
  // The case that uses this header signs with the key of other_ as well, so key and thumbprint
  // belong together and the refusal is about the registration, not the signature.
  unknownX5t["x5t"] = Thumbprint(other_.certificatePem);
  const std::string good = SignJwt(header, AssertionClaims(), cert_.privateKeyPem);
  // Valid claims of another assertion under this one's signature.
  const std::string other = SignJwt(header, claims("jti", "another"), cert_.privateKeyPem);
  // A JWT is header.claims.signature, and rfind finds the dot before the signature. From "h.c2.s2"
  // and "h.c1.s1" this makes "h.c2.s1"; the dot comes from the second piece only.
  const std::string tampered = other.substr(0, other.rfind('.')) + good.substr(good.rfind('.'));
  struct Case {
    const char* name;
    std::string assertion;
    int status;
    int code;
  };
  // Text that is not a JWT is a bad request, 400; the other faults are failed sign-ins, 401. "no
  // expiry" sends exp as null rather than leaving it out. "expired" lies just one second in the
  // past, so a leeway for clock differences in the simulator would break that case.
  const std::vector<Case> cases = {
      {"not a JWT", "abc.def", 400, 50027},
      {"alg none", SignJwt(noneHeader, AssertionClaims(), cert_.privateKeyPem), 401, 5002738},
      {"certificate not registered", SignJwt(unknownX5t, AssertionClaims(), other_.privateKeyPem), 401, 700027},
      {"signed with another key", SignJwt(header, AssertionClaims(), other_.privateKeyPem), 401, 7000274},
      {"claims changed after signing", tampered, 401, 7000274},
      {"audience of another tenant", SignJwt(header, claims("aud", client_->TokenEndpoint("other")),
                                             cert_.privateKeyPem), 401, 700021},
      {"issuer is not the client", SignJwt(header, claims("iss", "someone"), cert_.privateKeyPem), 401, 700023},
      {"subject is not the client", SignJwt(header, claims("sub", "someone"), cert_.privateKeyPem), 401, 700023},
      {"expired", SignJwt(header, claims("exp", now - 1), cert_.privateKeyPem), 401, 700024},
      {"no expiry", SignJwt(header, claims("exp", nullptr), cert_.privateKeyPem), 401, 700024},
      {"not yet valid", SignJwt(header, claims("nbf", now + 3600), cert_.privateKeyPem), 401, 700024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = SendAssertion(c.assertion);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Json()["error_codes"], json::array({c.code}));
  }
  // The demo client has a secret but no certificate.
  Reply r = client_->RequestToken({{"grant_type", "client_credentials"},
                                   {"client_id", kClientId},
                                   {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                                   {"client_assertion", good},
                                   {"scope", kScope}});
  EXPECT_EQ(r.status, 401);
  // The assertion is valid for "cert-app", so its issuer is wrong for this client too. The code is
  // still that of an unregistered certificate, not 700023, so the certificate has to be looked up
  // before the issuer is compared.
  EXPECT_EQ(r.Json()["error_codes"], json::array({700027}));
}

TEST_F(SignInTest, ExpiredTokensAreRefusedByResourceManager) {
  // With a lifetime of zero the token has expired on arrival, so the test needs no waiting. It has
  // to be set before the token is requested.
  sim_->SetTokenLifetime(0);
  Reply grant = client_->RequestToken(
      {{"grant_type", "client_credentials"}, {"client_id", kClientId}, {"client_secret", kSecret}, {"scope", kScope}});
  ASSERT_EQ(grant.status, 200);
  EXPECT_EQ(grant.Json()["expires_in"], 0);
  Reply r = client_->Get(ArmPath("/resourcegroups", "2021-04-01"), grant.Json()["access_token"]);
  EXPECT_EQ(r.status, 401);
  // Resource Manager nests its code in an error object, whereas the sign-in service gives "error"
  // as a plain string.
  EXPECT_EQ(r.Json()["error"]["code"], "ExpiredAuthenticationToken");
  EXPECT_NE(r.Header("WWW-Authenticate").find("error=\"invalid_token\""), std::string::npos);

  // The simulator belongs to this test alone, so this is not cleanup: it shows that the same
  // running simulator accepts a new token once the lifetime is normal again.
  sim_->SetTokenLifetime(3599);
  EXPECT_EQ(client_->Get(ArmPath("/resourcegroups", "2021-04-01"), client_->SecretToken()).status, 200);
}

// Uses TEST and not the fixture, whose SetUp requires a simulator that starts. Here Start has to
// return an error, and its message has to contain the client ID "app" so that the faulty
// credential can be found in the scenario.
TEST(SignInSetupTest, ABadCertificateInTheScenarioFailsStart) {
  Scenario scenario;
  scenario.credentials.push_back({kTenant, "app", "", "-----BEGIN CERTIFICATE-----\nnot base64\n", "", ""});
  Simulator sim(scenario);
  auto started = sim.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("app"), std::string::npos);
}

// The tenant's sign-in metadata that MSAL-based clients read first: its
// token endpoint is the one that signs in, on the server as it was reached.
TEST_F(SignInTest, OpenIdConfigurationNamesTheTokenEndpointThatSignsIn) {
  const Reply reply = client_->Get(std::string("/") + kTenant + "/v2.0/.well-known/openid-configuration", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.Json();
  // value() with a default turns an absent key into an ordinary mismatch. The endpoint must equal
  // the one the other tests sign in at, including the host and port.
  EXPECT_EQ(body.value("token_endpoint", ""), client_->TokenEndpoint());
  // Built at run time because the issuer carries the port of this simulator.
  EXPECT_EQ(body.value("issuer", ""), "http://127.0.0.1:" + std::to_string(sim_->Port()) + "/" + kTenant + "/v2.0");
  for (const char* key : {"authorization_endpoint", "jwks_uri"}) EXPECT_TRUE(body[key].is_string()) << key;
  // Still a 404 in Resource Manager's shape for anything else under the tenant.
  EXPECT_EQ(client_->Get(std::string("/") + kTenant + "/v2.0/.well-known/other", "").status, 404);
}

}  // namespace
}  // namespace azd::sim
