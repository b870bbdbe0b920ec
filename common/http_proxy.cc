#include "common/http_proxy.h"

#include <algorithm>
#include <vector>

#include "common/certificates.h"
#include "common/os_services.h"

namespace azd {

std::shared_ptr<const HTTPProxyConfiguration> cliProxyConfiguration;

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

void ReplaceAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += kMask.size()) {
    text.replace(at, secret.size(), kMask);
  }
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

  if (Status error = validateProxy(*configuration)) return error;
  if (configuration->url.size() >= 5 && configuration->url.starts_with("https") && !caPath.empty()) {
    // An unreadable CA file does not reject the proxy: the pool keeps the system roots.
    (void)fillCA(*configuration, caPath);
  }
  return std::nullopt;
}

Status validateProxy(const HTTPProxyConfiguration& configuration) {
  if (auto problem = ProxyProblem(configuration, configuration.url)) return Error(std::move(*problem));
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
  Result<std::string> content = ReadWholeFile(caPath);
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

std::string RedactedProxyProblem(const HTTPProxyConfiguration& configuration, std::string_view proxy) {
  // The URL is the only repeated text that can carry the password: the part
  // before "://" when the text had none before its "@", or the piece after
  // the first "@" when the password itself holds an "@".
  std::string shownURL = configuration.url;
  const PasswordSpan span = FindPasswordSpan(proxy);
  const std::string_view typed = proxy.substr(span.begin, span.end - span.begin);
  std::vector<std::string> secrets = Split(typed, "@");
  secrets.emplace_back(typed);
  secrets.push_back(configuration.pwd);
  // Longer secrets first, so a short one never splits a longer one's mask.
  std::ranges::sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) ReplaceAll(shownURL, secret);
  return ProxyProblem(configuration, shownURL).value_or("");
}

}  // namespace azd
