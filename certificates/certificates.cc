#include "certificates/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <vector>

#include "os/env.h"
#include "os/os_services.h"

namespace azd {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Adds the one certificate der holds (nothing after it) to store and its PEM
// to pemOut; false when der is no certificate or the store refuses it (a
// root that is already there, from a bundle and the system's store alike).
bool AddDerCertificate(X509_STORE* store, std::string& pemOut, std::span<const unsigned char> der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Deleter> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate || cursor != der.data() + der.size()) return false;
  if (X509_STORE_add_cert(store, certificate.get()) != 1) return false;
  std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
  if (out && PEM_write_bio_X509(out.get(), certificate.get()) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    pemOut.append(data, static_cast<size_t>(length));
  }
  return true;
}

}  // namespace

size_t AddCertificates(X509_STORE* store, std::string& pemOut, std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t added = 0;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const size_t typeStart = pos + kBegin.size();
    const size_t typeEnd = pem.find(kDashes, typeStart);
    if (typeEnd == std::string_view::npos) break;
    const std::string_view type = pem.substr(typeStart, typeEnd - typeStart);
    const std::string endLine = "-----END " + std::string(type) + "-----";
    const size_t bodyStart = typeEnd + kDashes.size();
    const size_t bodyEnd = pem.find(endLine, bodyStart);
    if (bodyEnd == std::string_view::npos) {
      pos = bodyStart;
      continue;
    }
    pos = bodyEnd + endLine.size();
    const std::string_view body = pem.substr(bodyStart, bodyEnd - bodyStart);
    if (type != "CERTIFICATE" || body.find(':') != std::string_view::npos) continue;

    std::string base64;
    for (char c : body) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64 += c;
    }
    if (base64.empty() || base64.size() % 4 != 0) continue;
    std::vector<unsigned char> der(base64.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                        static_cast<int>(base64.size()));
    if (decoded < 0) continue;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t size = static_cast<size_t>(decoded);
    if (base64.ends_with("==")) {
      size -= 2;
    } else if (base64.ends_with("=")) {
      size -= 1;
    }
    if (AddDerCertificate(store, pemOut, {der.data(), size})) ++added;
  }
  return added;
}

size_t AddSystemStoreCertificates(X509_STORE* store, std::string& pemOut, const Env& env) {
  size_t added = 0;
  for (const std::string& der : env.SystemRootCertificates()) {
    if (AddDerCertificate(store, pemOut, {reinterpret_cast<const unsigned char*>(der.data()), der.size()})) ++added;
  }
  return added;
}

TrustedRootSources TrustedRootSourcesFromEnvironment() {
  TrustedRootSources sources;
  // curl's order: its own variable before OpenSSL's.
  for (const char* variable : {"CURL_CA_BUNDLE", X509_get_default_cert_file_env()}) {
    if (auto file = GetEnvironmentVariable(variable); file && !file->empty()) {
      sources.bundleFile = std::move(*file);
      sources.bundleVariable = variable;
      break;
    }
  }
  sources.directory = GetEnvironmentVariable(X509_get_default_cert_dir_env()).value_or("");
  return sources;
}

std::optional<std::string> SystemRootCertificatesPem(const Env& env) {
  // The bundle the environment names, then the one OpenSSL itself would use,
  // then the system's own.
  std::vector<std::string> candidates;
  if (TrustedRootSources sources = TrustedRootSourcesFromEnvironment(); !sources.bundleFile.empty()) {
    candidates.push_back(std::move(sources.bundleFile));
  }
  candidates.push_back(X509_get_default_cert_file());
  for (std::string& known : env.SystemRootBundleFiles()) candidates.push_back(std::move(known));
  // The bundle a variable names is read as the trusted roots of servers read
  // it (azure-plugin/arm/trust.h): a regular file of at most 16 MiB.
  constexpr size_t kMaxBundleBytes = size_t{16} << 20;
  std::optional<std::string> pem;
  for (const std::string& file : candidates) {
    if (auto content = ReadRegularFile(file, kMaxBundleBytes)) {
      pem = std::move(*content);
      break;
    }
  }
  // The store's roots join the bundle's, as they do for the servers.
  X509StorePtr store(X509_STORE_new());
  std::string stored;
  if (store && AddSystemStoreCertificates(store.get(), stored, env) > 0) {
    if (!pem) pem.emplace();
    if (!pem->empty() && !pem->ends_with('\n')) *pem += '\n';
    *pem += stored;
  }
  return pem;
}

}  // namespace azd
