#include "azure-plugin/arm/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "azure-plugin/arm/http.h"
#include "common/text_format.h"

namespace azd::arm {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFreeDeleter {
  void operator()(char* p) const { curl_free(p); }
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<Url> ParseUrl(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return Fail("out of memory parsing a URL");
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Fail(Sprintf("'%v' is not a valid URL", text));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
    std::unique_ptr<char, CurlFreeDeleter> owned(raw);
    return std::string(raw);
  };
  Url url;
  url.scheme = Lower(part(CURLUPART_SCHEME, 0));
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail(Sprintf("'%v' is not an http or https URL", text));
  }
  url.host = Lower(part(CURLUPART_HOST, 0));
  if (url.host.empty()) return Fail(Sprintf("'%v' has no host", text));
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port = port.empty() ? 0 : std::stol(port);
  url.path = part(CURLUPART_PATH, 0);
  if (url.path.empty()) url.path.push_back('/');
  return url;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoreCase(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  in_addr address{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
    return (ntohl(address.s_addr) >> 24) == 127;
  }
  return false;
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && EqualsIgnoreCase(a.host, b.host) && a.port == b.port;
}

Result<std::string> NormalizeEndpoint(const std::string& text, bool allowBareHost, const std::string& what) {
  std::string candidate = text;
  if (allowBareHost && candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
  auto url = ParseUrl(candidate);
  if (!url) return Fail(Sprintf("%v: %v", what, url.error().message));
  if (url->scheme == "http" && !IsLoopbackHost(url->host)) {
    return Fail(Sprintf("%v: plain http is allowed only for a loopback host (localhost, 127.0.0.0/8, ::1); use https "
                        "for '%v'",
                        what, text));
  }
  while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
  return candidate;
}

std::string JoinUrl(std::string_view endpoint, std::string_view path) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(endpoint);
  out += '/';
  out += path;
  return out;
}

std::string PathEscape(std::string_view segment) { return Escape(segment, "$&+:=@"); }

std::string FormEscape(std::string_view value) { return Escape(value, ""); }

}  // namespace azd::arm
