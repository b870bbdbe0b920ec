/*
 * Parses, compares, joins and escapes URLs. ParseUrl hands the text to libcurl and copies out the
 * pieces; NormalizeEndpoint builds on it to check a configured endpoint, and ComparableUrl to make
 * a comparison key. OriginPrefix and IsPlainlyUnder form a pair that works without a parse: the
 * first yields a prefix, or an empty text for an endpoint it cannot vouch for, and the second
 * accepts only plain characters after that prefix. The escaping functions share one byte-wise
 * escaper and differ in what they keep. No state is held between calls.
 */
#include "azure-plugin/arm/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "azure-plugin/arm/http.h"
#include "base/ip_address.h"
#include "base/text_format.h"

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

// Compares ASCII ranges directly, so the locale has no say and bytes from 0x80 up are refused.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: a negative char shifted right would index kHex out of bounds. A
  // space, 0x20, becomes %20.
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
  // Dot segments stay as written: the transport sends paths as they are.
  // Any scheme parses, so that the check below, not the protocols this
  // libcurl was built with (Windows' has no ftp), says which are refused.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return Fail(Sprintf("'%v' is not a valid URL", text), ErrorCode::Input);
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* raw = nullptr;
    // A part the URL lacks, such as a query, is reported by libcurl as an error, so it reads as
    // empty here and the caller decides whether that matters.
    if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
    std::unique_ptr<char, CurlFreeDeleter> owned(raw);
    return std::string(raw);
  };
  Url url;
  url.scheme = Lower(part(CURLUPART_SCHEME, 0));
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail(Sprintf("'%v' is not an http or https URL", text), ErrorCode::Input);
  }
  url.host = Lower(part(CURLUPART_HOST, 0));
  if (url.host.empty()) return Fail(Sprintf("'%v' has no host", text), ErrorCode::Input);
  // libcurl supplies 443 for https and 80 for http when no port is written, so a URL with :443 and
  // one without it pass SameOrigin over https.
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port = port.empty() ? 0 : std::stol(port);
  url.path = part(CURLUPART_PATH, 0);
  if (url.path.empty()) url.path.push_back('/');
  url.query = part(CURLUPART_QUERY, 0);
  return url;
}

std::string OriginPrefix(std::string_view endpoint) {
  const size_t authority = endpoint.find("://");
  if (authority == std::string_view::npos) return {};
  const std::string_view scheme = endpoint.substr(0, authority);
  if (scheme != "http" && scheme != "https") return {};
  const std::string_view rest = endpoint.substr(authority + 3);
  // An authority alone: a host, perhaps a port; no user, path, query or
  // anything a parser might read otherwise.
  const bool plain = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
    // User info, a path, a query, a fragment and an escape each need a byte outside this set (@ /
    // ? # %), so an endpoint with one of them gives an empty prefix.
    return IsUnreserved(c) || c == ':' || c == '[' || c == ']';
  });
  if (!plain) return {};
  // The closing slash ends the authority; without it the prefix for host a.b would also match a
  // host named a.b.c.
  return std::string(endpoint) + "/";
}

bool IsPlainlyUnder(std::string_view url, std::string_view prefix) {
  // Every text starts with an empty prefix, so the empty result of OriginPrefix must be refused
  // explicitly.
  if (prefix.empty() || !url.starts_with(prefix)) return false;
  const std::string_view rest = url.substr(prefix.size());
  // Far longer than any Resource Manager path; libcurl has a limit of its own.
  if (rest.size() > 4096) return false;
  return std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
    return IsUnreserved(c) || std::string_view("/?=&%:@+,;!$'()*").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualsIgnoreCase(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  const auto address = ParseIPv4(host);
  // Text that ParseIPv4 does not accept, such as a host name, is not loopback; no name is resolved
  // here.
  return address && (*address)[0] == 127;
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && EqualsIgnoreCase(a.host, b.host) && a.port == b.port;
}

Result<std::string> NormalizeEndpoint(const std::string& text, bool allowBareHost, const std::string& what) {
  std::string candidate = text;
  if (allowBareHost && candidate.find("://") == std::string::npos) candidate = "https://" + candidate;
  auto url = ParseUrl(candidate);
  // Puts the setting's name before the parser's message and keeps its error code, so callers can
  // still tell bad input from other failures.
  if (!url) return Fail(Sprintf("%v: %v", what, url.error().message), url.error().code);
  if (url->scheme == "http" && !IsLoopbackHost(url->host)) {
    return Fail(Sprintf("%v: plain http is allowed only for a loopback host (localhost, 127.0.0.0/8, ::1); use https "
                        "for '%v'",
                        what, text),
                ErrorCode::Input);
  }
  while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
  // The user's own spelling is returned, not the parsed pieces: the letter case of the host stays
  // and no default port is added.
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

std::string PathEscape(std::string_view segment) {
  // libcurl, proxies and servers remove dot segments from paths: a resource
  // group named ".." would turn its machine listing into the subscription's.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  // A slash is not among the kept characters, so a name cannot add a path level: a/b becomes
  // a%2Fb.
  return Escape(segment, "$&+:=@");
}

std::string ComparableUrl(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return url;
  // RFC 3986 6.2.2: escapes of unreserved characters mean the characters
  // themselves; other escapes compare without regard to the case of their
  // hex digits.
  auto hexValue = [](char c) {
    // Valid only for hex digits, which the caller checks first. Setting bit 0x20 lowers a letter:
    // B becomes b, giving 11.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
  };
  auto normalizeEscapes = [&](std::string_view text, bool lower) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        // %41 gives 4 * 16 + 1 = 65, the letter A, written as a in a path and A in a query. %2f
        // gives 47, a slash, which is reserved and stays escaped as %2F, so it never turns into a
        // path separator.
        const auto value = static_cast<unsigned char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        if (IsUnreserved(value)) {
          out += static_cast<char>(lower ? std::tolower(value) : value);
        } else {
          out += '%';
          out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1])));
          out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 2])));
        }
        // Steps over the two hex digits; the loop's own increment passes the percent sign.
        i += 2;
      } else {
        out += static_cast<char>(lower ? std::tolower(c) : c);
      }
    }
    return out;
  };
  std::string key = parsed->scheme + "://" + parsed->host + ":" + std::to_string(parsed->port) +
                    normalizeEscapes(parsed->path, /*lower=*/true);
  if (!parsed->query.empty()) key += "?" + normalizeEscapes(parsed->query, /*lower=*/false);
  return key;
}

// A plus sign becomes %2B here, since form decoding reads a bare one as a space; PathEscape keeps
// it.
std::string FormEscape(std::string_view value) { return Escape(value, ""); }

}  // namespace azd::arm
