#include "azure-plugin/arm/environment_proxy.h"

#include <initializer_list>

#include "azure-plugin/arm/http.h"
#include "os/os_services.h"

namespace azd::arm {

namespace {

// The first of the variables that is set, even to the empty text.
std::optional<std::string> FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = GetEnvironmentVariable(name)) return value;
  }
  return std::nullopt;
}

}  // namespace

EnvironmentProxy EnvironmentProxy::FromEnvironment() {
  EnvironmentProxy proxy;
  // HTTP_PROXY is left out on purpose, as libcurl does: under CGI a client
  // sets it through a "Proxy:" request header.
  proxy.http = FirstSet({"http_proxy"});
  proxy.https = FirstSet({"https_proxy", "HTTPS_PROXY"});
  proxy.all = FirstSet({"all_proxy", "ALL_PROXY"});
  proxy.noProxy = FirstSet({"no_proxy", "NO_PROXY"});
  return proxy;
}

std::string EnvironmentProxy::ProxyFor(std::string_view url) const {
  const size_t end = url.find("://");
  const std::string_view scheme = end == std::string_view::npos ? std::string_view() : url.substr(0, end);
  const std::optional<std::string>* own = nullptr;
  if (EqualsIgnoreCase(scheme, "http")) own = &http;
  if (EqualsIgnoreCase(scheme, "https")) own = &https;
  if (own != nullptr && own->has_value()) return **own;
  return all.value_or("");
}

}  // namespace azd::arm
