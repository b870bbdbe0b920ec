// The proxy variables of the environment, read once when a session's
// transport options are made and then set explicitly on every request, so
// that libcurl never reads the environment on the transport's I/O thread
// (where it would race with the sign-in variables a later session sets).
// Which variable wins follows libcurl's own reading: http_proxy in lower case
// only, https_proxy before HTTPS_PROXY, all_proxy before ALL_PROXY for a
// scheme without a variable of its own, no_proxy before NO_PROXY. A variable
// that is set but empty counts: it means no proxy, with no fallback.
//
// Thread-safety: FromEnvironment reads the environment and must not race
// with a writer (sessions are made under discoveryLock); the record is plain
// data, its const methods safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace azd::arm {

struct EnvironmentProxy {
  std::optional<std::string> http;     // http_proxy
  std::optional<std::string> https;    // https_proxy, else HTTPS_PROXY
  std::optional<std::string> all;      // all_proxy, else ALL_PROXY
  std::optional<std::string> noProxy;  // no_proxy, else NO_PROXY

  static EnvironmentProxy FromEnvironment();

  // The proxy a request to url goes through: the empty text for none.
  std::string ProxyFor(std::string_view url) const;
  // The hosts that bypass the proxy, as libcurl's no-proxy list.
  std::string NoProxyList() const { return noProxy.value_or(""); }

  bool operator==(const EnvironmentProxy&) const = default;
};

}  // namespace azd::arm
