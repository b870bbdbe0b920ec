#include "cli/http_proxy.h"

#include <algorithm>
#include <vector>

#include "certificates/certificates.h"
#include "log/log.h"
#include "os/os_services.h"

namespace azd {

namespace {

constexpr std::string_view kMask = "***";

// Every piece between the separators; "" gives one empty piece.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size()) {
    pieces.emplace_back(text.substr(start, at - start));
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

// The problem of a configuration, with the URL shown as given: one text per
// rule, so the logged (masked) form and the returned one cannot drift apart.
std::optional<std::string> ProxyProblem(const HTTPProxyConfiguration& configuration, std::string_view shownURL) {
  const std::string& user = configuration.user;
  const std::string& pwd = configuration.pwd;
  if (configuration.url.empty()) {
    if (!user.empty() || !pwd.empty()) {
      std::string text = "Empty HTTP(S) Proxy URL in presence of user (" + user + ")";
      if (!pwd.empty()) text += " or password";
      return text;
    }
    return "the HTTP(S) proxy URL is empty";
  }
  const std::vector<std::string> parts = Split(configuration.url, "://");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return "malformed HTTP(S) proxy URL '" + std::string(shownURL) + "'";
  }
  if (!user.empty() && pwd.empty()) return "the HTTP(S) proxy user (" + user + ") is set but not the password";
  if (user.empty() && !pwd.empty()) return "the HTTP(S) proxy password is set but not the user";
  return std::nullopt;
}

// Where the password of a proxy text lies: after the first ":" of the user
// part (past the scheme's "://") up to the last "@". Taking the last "@"
// covers passwords that hold an "@" themselves.
struct PasswordSpan {
  size_t begin = 0, end = 0;  // empty when the text names no password
};

PasswordSpan FindPasswordSpan(std::string_view proxy) {
  const size_t at = proxy.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view head = proxy.substr(0, at);
  const size_t scheme = head.find("://");
  const size_t userStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t colon = head.find(':', userStart);
  if (colon == std::string_view::npos) return {};
  return {colon + 1, at};
}

X509StorePtr NewStore() { return X509StorePtr(X509_STORE_new()); }

}  // namespace

Status CLIInitProxy(const std::string& proxy, const std::string& caPath) {
  auto configuration = std::make_shared<HTTPProxyConfiguration>();
  cliProxyConfiguration = configuration;

  const std::vector<std::string> pieces = Split(proxy, "@");
  if (pieces.size() >= 2) {
    const std::vector<std::string> parts = Split(pieces[0], "://");
    configuration->url = parts[0] + "://" + pieces[1];
    if (parts.size() >= 2) {
      const std::vector<std::string> credentials = Split(parts[1], ":");
      configuration->user = credentials[0];
      if (credentials.size() >= 2) configuration->pwd = credentials[1];
    }
  } else {
    configuration->url = proxy;
  }

  configuration->shownURL = ShownProxyURL(proxy);
  const PasswordSpan typed = FindPasswordSpan(proxy);
  RegisterLogSecret(std::string_view(proxy).substr(typed.begin, typed.end - typed.begin));
  RegisterLogSecret(configuration->pwd);
  RegisterLogSecret(DecodeProxyCredential(configuration->pwd));

  if (Status error = validateProxy(*configuration); !error.ok()) return error;
  if (configuration->url.size() >= 5 && configuration->url.starts_with("https") && !caPath.empty()) {
    // An unreadable CA file does not reject the proxy: the pool keeps the system roots.
    (void)fillCA(*configuration, caPath);
  }
  return std::nullopt;
}

Status validateProxy(const HTTPProxyConfiguration& configuration) {
  if (auto problem = ProxyProblem(configuration, configuration.url)) {
    return Error(std::move(*problem), ErrorCode::Input);
  }
  return std::nullopt;
}

Status fillCA(HTTPProxyConfiguration& configuration, const std::string& caPath) {
  if (caPath.empty()) return std::nullopt;
  configuration.caPath = caPath;
  configuration.caPool = NewStore();
  configuration.caPoolPem.clear();
  if (auto roots = SystemRootCertificatesPem()) {
    AddCertificates(configuration.caPool.get(), configuration.caPoolPem, *roots);
  }
  Result<std::string> content = ReadRegularFile(caPath, kMaxProxyCAFileBytes);
  if (!content) return content.error();
  AddCertificates(configuration.caPool.get(), configuration.caPoolPem, *content);
  return std::nullopt;
}

std::string RedactProxyText(std::string_view proxy) {
  const PasswordSpan span = FindPasswordSpan(proxy);
  if (span.begin == span.end) return std::string(proxy);
  std::string out(proxy.substr(0, span.begin));
  out += kMask;
  out += proxy.substr(span.end);
  return out;
}

std::string ShownProxyURL(std::string_view proxy) {
  // The url is made of two ranges of the proxy text: the scheme (the text
  // before the first "://" of the part before the first "@") and the host part
  // (between the first and the second "@"). Whatever of the password span
  // falls in either is masked.
  const size_t firstAt = proxy.find('@');
  if (firstAt == std::string_view::npos) return std::string(proxy);
  const size_t secondAt = std::min(proxy.find('@', firstAt + 1), proxy.size());
  const size_t schemeEnd = std::min(proxy.substr(0, firstAt).find("://"), firstAt);
  const PasswordSpan password = FindPasswordSpan(proxy);
  const auto shown = [&](size_t begin, size_t end) {
    const size_t maskBegin = std::max(begin, password.begin), maskEnd = std::min(end, password.end);
    if (maskBegin >= maskEnd) return std::string(proxy.substr(begin, end - begin));
    std::string out(proxy.substr(begin, maskBegin - begin));
    out += kMask;
    out += proxy.substr(maskEnd, end - maskEnd);
    return out;
  };
  return shown(0, schemeEnd) + "://" + shown(firstAt + 1, secondAt);
}

std::string RedactedProxyProblem(const HTTPProxyConfiguration& configuration, std::string_view proxy) {
  return ProxyProblem(configuration, ShownProxyURL(proxy)).value_or("");
}

}  // namespace azd
