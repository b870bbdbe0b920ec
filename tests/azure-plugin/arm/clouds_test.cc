// The cloud table, the endpoint overrides with the loopback rule, and the URL
// helpers the request paths and the nextLink check rest on.
#include "azure-plugin/arm/clouds.h"

#include <cctype>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "azure-plugin/arm/url.h"
#include "tests/azure-plugin/arm/arm_test_support.h"

namespace azd::arm {
namespace {

using ::testing::HasSubstr;
using testing::EnvironmentGuard;

TEST(Clouds, EachCloudHasAzuresPublishedEndpointsAndAudience) {
  struct Case {
    const CloudConfiguration& cloud;
    std::string authority, endpoint, scope;
  };
  const std::vector<Case> cases = {
      {AzurePublicCloud(), "https://login.microsoftonline.com", "https://management.azure.com",
       "https://management.core.windows.net//.default"},
      {AzureChinaCloud(), "https://login.chinacloudapi.cn", "https://management.chinacloudapi.cn",
       "https://management.core.chinacloudapi.cn//.default"},
      {AzureUSGovernmentCloud(), "https://login.microsoftonline.us", "https://management.usgovcloudapi.net",
       "https://management.core.usgovcloudapi.net//.default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud.name);
    EXPECT_EQ(c.cloud.authorityHost, c.authority);
    EXPECT_EQ(c.cloud.resourceManagerEndpoint, c.endpoint);
    // The audience ends in a slash and the scope is that audience followed by "/.default", which
    // is why the expected scopes hold two slashes in a row.
    EXPECT_EQ(c.cloud.Scope(), c.scope);
  }
}

// The table holds every cloud, each chosen by its name in any letter case
// and resolving to the values Azure publishes for it (the values each cloud
// had before the clouds became rows). A row added without its values here
// fails, so does a row that another row's name shadows.
TEST(Clouds, EveryRowOfTheTableIsChosenByItsNameWithItsPublishedValues) {
  struct Row {
    std::string name, authority, endpoint, audience;
  };
  const std::vector<Row> rows = {
      {"AzurePublicCloud", "https://login.microsoftonline.com", "https://management.azure.com",
       "https://management.core.windows.net/"},
      {"AzureChinaCloud", "https://login.chinacloudapi.cn", "https://management.chinacloudapi.cn",
       "https://management.core.chinacloudapi.cn/"},
      {"AzureUSGovernmentCloud", "https://login.microsoftonline.us", "https://management.usgovcloudapi.net",
       "https://management.core.usgovcloudapi.net/"},
  };
  // The loop below indexes the table by the rows here, so a count that differs has to stop the
  // test before it reads past the end.
  ASSERT_EQ(KnownClouds().size(), rows.size());
  EXPECT_EQ(&KnownClouds().front(), &AzurePublicCloud()) << "the public cloud is the fallback";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(KnownClouds()[i].name, row.name);
    std::string upper = row.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& spelling : {row.name, upper}) {
      const CloudConfiguration& cloud = CloudFromEnvironmentName(spelling);
      // Compares addresses, not contents: if two rows shared a name, the lookup could return only
      // one of them, and this check would fail for the other.
      EXPECT_EQ(&cloud, &KnownClouds()[i]) << spelling;
      EXPECT_EQ(cloud.authorityHost, row.authority);
      EXPECT_EQ(cloud.resourceManagerEndpoint, row.endpoint);
      EXPECT_EQ(cloud.audience, row.audience);
    }
  }
}

TEST(Clouds, EnvironmentNameIsComparedWholeWithoutRegardToCase) {
  // The name is neither trimmed nor matched in part. A leading blank, a trailing line feed or a
  // shortened name makes it unknown, and an unknown or empty name yields the public cloud instead
  // of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AzureChinaCloud", "AzureChinaCloud"},
      {"azurechinacloud", "AzureChinaCloud"},
      {"AZURECHINACLOUD", "AzureChinaCloud"},
      {"AzureUSGovernmentCloud", "AzureUSGovernmentCloud"},
      {"azureusgovernmentcloud", "AzureUSGovernmentCloud"},
      {"AzureUsGovernmentCLOUD", "AzureUSGovernmentCloud"},
      {"", "AzurePublicCloud"},
      {"AzurePublicCloud", "AzurePublicCloud"},
      {" AzureUSGovernmentCloud", "AzurePublicCloud"},
      {"AzureUSGovernmentCloud ", "AzurePublicCloud"},
      {"AzureChinaCloud\n", "AzurePublicCloud"},
      {"AzureUSGovernment", "AzurePublicCloud"},
      {"China", "AzurePublicCloud"},
      {"azure china cloud", "AzurePublicCloud"},
  };
  for (const auto& [environment, cloud] : cases) {
    EXPECT_EQ(CloudFromEnvironmentName(environment).name, cloud) << "'" << environment << "'";
  }
}

TEST(Clouds, OverridesReplaceSignInHostAndEndpoint) {
  struct Case {
    std::string authority;  // AZURE_AUTHORITY_HOST; empty: unset
    std::string endpoint;   // AZURE_RESOURCE_MANAGER_ENDPOINT; empty: unset
    std::string expectedAuthority;
    std::string expectedEndpoint;
    std::string error;  // non-empty: the override is refused with a text containing this
  };
  const std::vector<Case> cases = {
      {"", "", "https://login.chinacloudapi.cn", "https://management.chinacloudapi.cn", ""},
      {"login.partner.microsoftonline.cn", "", "https://login.partner.microsoftonline.cn",
       "https://management.chinacloudapi.cn", ""},
      {"https://login.example.com/", "https://arm.example.com/", "https://login.example.com", "https://arm.example.com", ""},
      {"HTTPS://Login.Example.com:8443", "", "HTTPS://Login.Example.com:8443", "https://management.chinacloudapi.cn", ""},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000", "http://127.0.0.1:4000", "http://127.0.0.1:4000", ""},
      {"http://127.255.3.9", "http://localhost:80/", "http://127.255.3.9", "http://localhost:80", ""},
      {"http://LOCALHOST:9", "http://[::1]:8080", "http://LOCALHOST:9", "http://[::1]:8080", ""},
      {"http://login.example.com", "", "", "", "AZURE_AUTHORITY_HOST"},
      {"", "http://management.example.com", "", "", "AZURE_RESOURCE_MANAGER_ENDPOINT"},
      {"", "http://128.0.0.1", "", "", "loopback"},
      {"", "http://127.0.0.1.example.com", "", "", "loopback"},
      {"", "http://localhost.example.com", "", "", "loopback"},
      {"", "http://[::2]", "", "", "loopback"},
      {"", "management.example.com", "", "", "AZURE_RESOURCE_MANAGER_ENDPOINT"},
      {"ftp://login.example.com", "", "", "", "not an http or https URL"},
      {"", "https://", "", "", "AZURE_RESOURCE_MANAGER_ENDPOINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority + " | " + c.endpoint);
    // A guard for each row, so what one row sets is gone before the next. Both variables are
    // cleared first because an empty field means unset, and a value from the surrounding shell
    // would count as an override.
    EnvironmentGuard env;
    env.Unset("AZURE_AUTHORITY_HOST");
    env.Unset("AZURE_RESOURCE_MANAGER_ENDPOINT");
    if (!c.authority.empty()) env.Set("AZURE_AUTHORITY_HOST", c.authority);
    if (!c.endpoint.empty()) env.Set("AZURE_RESOURCE_MANAGER_ENDPOINT", c.endpoint);
    auto cloud = ApplyEndpointOverrides(AzureChinaCloud());
    if (!c.error.empty()) {
      ASSERT_FALSE(cloud.has_value());
      EXPECT_THAT(cloud.error().message, HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(cloud.has_value()) << cloud.error().message;
    EXPECT_EQ(cloud->authorityHost, c.expectedAuthority);
    EXPECT_EQ(cloud->resourceManagerEndpoint, c.expectedEndpoint);
    // An override changes where requests go, not whom the token is for, so the audience stays that
    // of the chosen cloud.
    EXPECT_EQ(cloud->audience, AzureChinaCloud().audience);
  }
}

TEST(Urls, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "127.255.255.255", "[::1]", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "10.0.0.1", "128.0.0.1", "126.255.255.255", "127.0.0.1.nip.io", "localhost.localdomain",
                           "[::2]", "0.0.0.0", "127.0.0", "example.com"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(Urls, SameOriginComparesSchemeHostAndEffectivePort) {
  // Both results are dereferenced unchecked, so only URLs that parse belong in this test.
  auto origin = [](const std::string& a, const std::string& b) { return SameOrigin(*ParseUrl(a), *ParseUrl(b)); };
  // Port 443 is the default of https, so leaving it out equals writing it. Host case, path and
  // query play no part.
  EXPECT_TRUE(origin("https://management.azure.com/a?b", "https://MANAGEMENT.azure.com:443/c"));
  EXPECT_TRUE(origin("http://127.0.0.1:8080/x", "http://127.0.0.1:8080/y"));
  EXPECT_FALSE(origin("https://management.azure.com/", "http://management.azure.com/"));
  EXPECT_FALSE(origin("https://management.azure.com/", "https://management.azure.com:8443/"));
  EXPECT_FALSE(origin("https://management.azure.com/", "https://management.azure.com.evil.net/"));
  EXPECT_FALSE(origin("https://management.azure.com/", "https://user@evil.net/"));
}

TEST(Urls, OriginPrefixOnlyForAnAuthorityAlone) {
  struct Case {
    const char* endpoint;
    const char* prefix;
  };
  const Case cases[] = {
      {"https://management.azure.com", "https://management.azure.com/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"https://[::1]:443", "https://[::1]:443/"},
      {"https://h/base", ""},        // a path
      {"https://user@h", ""},        // a user
      {"https://h?x", ""},           // a query
      {"HTTPS://h", ""},             // left to the parser
      {"ftp://h", ""},
      {"h", ""},
      {"https://", ""},
      {"https://h%2Fx", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginPrefix(c.endpoint), c.prefix) << c.endpoint;
}

// What the request path takes without a parse must be what the parser would
// have let through: a URL of the endpoint's origin. Random paths over
// characters with a meaning in URLs (user, fragment, escapes, blanks,
// backslashes) never make it claim one that is not.
TEST(Urls, APlainURLUnderThePrefixHasTheEndpointsOrigin) {
  const std::string alphabet = "aZ09-._~/?=&%:@+,;!$'()*#\\ \t[]{}\"<>^`|\x7f\xc3";
  // The fixed seed makes each run draw the same URLs, so a failure can be repeated.
  std::mt19937 random(5);
  int plain = 0;
  for (const char* endpoint : {"https://management.azure.com", "http://127.0.0.1:8080", "https://[::1]:8443"}) {
    const std::string prefix = OriginPrefix(endpoint);
    ASSERT_FALSE(prefix.empty()) << endpoint;
    const auto origin = ParseUrl(endpoint);
    ASSERT_TRUE(origin.has_value());
    for (int round = 0; round < 5000; ++round) {
      std::string url = prefix;
      const size_t length = random() % 24;
      for (size_t i = 0; i < length; ++i) url += alphabet[random() % alphabet.size()];
      // Refusing is allowed here whatever the URL; only a URL claimed as plain has to prove itself
      // below.
      if (!IsPlainlyUnder(url, prefix)) continue;
      ++plain;
      const auto parsed = ParseUrl(url);
      ASSERT_TRUE(parsed.has_value()) << url;
      EXPECT_TRUE(SameOrigin(*parsed, *origin)) << url;
    }
  }
  // Of the 15000 draws, an IsPlainlyUnder that refused them all would otherwise pass unnoticed.
  EXPECT_GT(plain, 100);  // the rounds did reach the case under test
  // The first three begin with the prefix but hold a fragment, a blank or a backslash. The last
  // three differ from it where its closing slash stands, which is what keeps longer host names and
  // user parts out.
  for (const char* url : {"https://management.azure.com/a#b", "https://management.azure.com/a b",
                          "https://management.azure.com/a\\b", "https://management.azure.com.evil.net/",
                          "https://management.azure.com@evil.net/", "https://management.azure.comx/"}) {
    EXPECT_FALSE(IsPlainlyUnder(url, "https://management.azure.com/")) << url;
  }
  // Nothing in this URL is special but its length of 5010 characters.
  EXPECT_FALSE(IsPlainlyUnder("https://h/" + std::string(5000, 'a'), "https://h/"));
  // Every string begins with the empty string, so an empty prefix, OriginPrefix's answer for an
  // unsuitable endpoint, needs a refusal of its own.
  EXPECT_FALSE(IsPlainlyUnder("https://h/x", ""));
}

TEST(Urls, EscapingAndJoining) {
  EXPECT_EQ(PathEscape("AZ-rg_1.x~"), "AZ-rg_1.x~");
  // A slash, question mark or hash left as it is would end the path segment, and a bare percent
  // sign would read as the start of an escape.
  EXPECT_EQ(PathEscape("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(PathEscape("$&+:=@;,()"), "$&+:=@%3B%2C%28%29");
  EXPECT_EQ(PathEscape("\xc3\xa9"), "%C3%A9");
  // Dot segments would be resolved away on the way; names that merely hold dots are left alone.
  EXPECT_EQ(PathEscape("."), "%2E");
  EXPECT_EQ(PathEscape(".."), "%2E%2E");
  EXPECT_EQ(PathEscape("..."), "...");
  EXPECT_EQ(PathEscape(".a"), ".a");
  // A form decoder reads + as a blank, so a real + has to be escaped. The blank itself is written
  // %20, not +.
  EXPECT_EQ(FormEscape("a+b&c=d e/f"), "a%2Bb%26c%3Dd%20e%2Ff");
  // One slash joins the parts, whether the base ends in none, one or two and whether or not the
  // path starts with one; a path in the base is kept.
  EXPECT_EQ(JoinUrl("https://h/", "/subscriptions/x"), "https://h/subscriptions/x");
  EXPECT_EQ(JoinUrl("https://h//", "subscriptions"), "https://h/subscriptions");
  EXPECT_EQ(JoinUrl("http://127.0.0.1:5/base", "/p"), "http://127.0.0.1:5/base/p");
}

TEST(Urls, ComparableUrlsMeetWhereResourceManagerWouldServeTheSamePage) {
  const std::string page =
      ComparableUrl("https://management.azure.com/subscriptions/s/resourceGroups?api-version=1&%24skiptoken=Ab");
  // Scheme, host and path compare without regard to case, the default port drops out, and needless
  // escapes are undone: %73 is s and %41 is A.
  for (const char* same : {
           "HTTPS://Management.Azure.com:443/subscriptions/s/resourceGroups?api-version=1&%24skiptoken=Ab",
           "https://management.azure.com/SUBSCRIPTIONS/S/resourcegroups?api-version=1&%24skiptoken=Ab",
           "https://management.azure.com/%73ubscriptions/s/resourceGroups?api-version=1&%24skiptoken=Ab",
           "https://management.azure.com/subscriptions/s/resourceGroups?api-version=1&%24skiptoken=%41b",
       }) {
    SCOPED_TRACE(same);
    EXPECT_EQ(ComparableUrl(same), page);
  }
  // The query keeps its case, so skiptoken aB is another page than Ab. A differing port or scheme,
  // or an added path segment, also keeps the URLs apart.
  for (const char* other : {
           "https://management.azure.com/subscriptions/s/resourceGroups?api-version=1&%24skiptoken=aB",
           "https://management.azure.com/subscriptions/s/resourceGroups?api-version=1&%24skiptoken=Ab2",
           "https://management.azure.com:8443/subscriptions/s/resourceGroups?api-version=1&%24skiptoken=Ab",
           "http://management.azure.com/subscriptions/s/resourceGroups?api-version=1&%24skiptoken=Ab",
           "https://management.azure.com/subscriptions/s/resourceGroups/%2E%2E?api-version=1&%24skiptoken=Ab",
       }) {
    SCOPED_TRACE(other);
    EXPECT_NE(ComparableUrl(other), page);
  }
  EXPECT_EQ(ComparableUrl("https://h/a/%2e%2e"), ComparableUrl("https://h/a/.."));
  EXPECT_NE(ComparableUrl("https://h/a/.."), ComparableUrl("https://h/")) << "dot segments are not resolved";
  EXPECT_EQ(ComparableUrl("not a url"), "not a url");
}

}  // namespace
}  // namespace azd::arm
