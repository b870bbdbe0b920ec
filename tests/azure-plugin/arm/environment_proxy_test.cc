// Which proxy variable wins for which scheme, as libcurl reads them, and that
// an empty variable is not the same as an unset one.
#include "azure-plugin/arm/environment_proxy.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/azure-plugin/arm/arm_test_support.h"

namespace azd::arm {
namespace {

using testing::ClearAzureEnvironment;
using testing::EnvironmentGuard;

TEST(EnvironmentProxy, PrecedenceOfTheVariables) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    std::string forHttp, forHttps, noProxy;
    // Tells a lower-case name from its upper-case twin: Windows' names are
    // one variable whatever their case, so there the case cannot be made.
    bool twoNames = false;
  };
  const Case cases[] = {
      {"none set", {}, "", "", ""},
      {"http_proxy serves http only", {{"http_proxy", "h:1"}}, "h:1", "", ""},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "h:1"}}, "", "", "", true},
      {"https_proxy before HTTPS_PROXY", {{"https_proxy", "s:1"}, {"HTTPS_PROXY", "S:1"}}, "", "s:1", "", true},
      {"HTTPS_PROXY alone", {{"HTTPS_PROXY", "S:1"}}, "", "S:1", ""},
      {"all_proxy before ALL_PROXY", {{"all_proxy", "a:1"}, {"ALL_PROXY", "A:1"}}, "a:1", "a:1", "", true},
      {"ALL_PROXY for both schemes", {{"ALL_PROXY", "A:1"}}, "A:1", "A:1", ""},
      {"a scheme's own variable before ALL_PROXY", {{"https_proxy", "s:1"}, {"ALL_PROXY", "A:1"}}, "A:1", "s:1", ""},
      {"an empty http_proxy means none, not ALL_PROXY", {{"http_proxy", ""}, {"ALL_PROXY", "A:1"}}, "", "A:1", ""},
      {"no_proxy before NO_PROXY", {{"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}}, "", "", "a.example", true},
      {"an empty no_proxy hides NO_PROXY", {{"no_proxy", ""}, {"NO_PROXY", "b.example"}}, "", "", "", true},
      {"NO_PROXY alone", {{"NO_PROXY", "b.example"}}, "", "", "b.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.twoNames) continue;
#endif
    EnvironmentGuard env;
    ClearAzureEnvironment(env);
    for (const auto& [name, value] : c.variables) env.Set(name, value);
    const EnvironmentProxy proxy = EnvironmentProxy::FromEnvironment();
    EXPECT_EQ(proxy.ProxyFor("http://host/x"), c.forHttp);
    EXPECT_EQ(proxy.ProxyFor("HTTP://host/x"), c.forHttp);
    EXPECT_EQ(proxy.ProxyFor("https://host/x"), c.forHttps);
    EXPECT_EQ(proxy.NoProxyList(), c.noProxy);
  }
}

}  // namespace
}  // namespace azd::arm
