/*
 * Gathers the trusted roots that the environment names and checks them before any connection is
 * made. The bundle is checked first, then the directories, and the first problem ends the call
 * with an error. Once both pass, a readable list of the sources is put together for later error
 * texts.
 */
#include "azure-plugin/arm/trust.h"

#include <vector>

#include "base/text_format.h"
#include "certificates/certificates.h"
#include "log/log.h"
#include "os/env.h"
#include "os/os_services.h"

namespace azd::arm {

namespace {

// The problem continues the sentence, as in "cannot sign in: SSL_CERT_FILE names '/etc/corp.pem',
// which holds no PEM certificate".
Error Unusable(std::string_view variable, std::string_view value, std::string_view problem) {
  return Error(Sprintf("cannot sign in: %v names '%v', %v", variable, value, problem), ErrorCode::Input);
}

Status CheckDirectory(const std::string& directory) {
  // OpenSSL takes a list, as PATH is written; empty elements are skipped.
  for (const std::string& element : SplitPathList(directory)) {
    // The listing itself is dropped; it serves to prove that the directory can be read. The error
    // names the failing element, not the whole list.
    if (auto listed = Env::Default()->ListDirectory(element); !listed) {
      return Unusable("SSL_CERT_DIR", element,
                      Sprintf("which is not a directory that can be read: %v",
                              SystemErrorText("open", element, listed.error())));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<TrustOptions> TrustOptionsFromEnvironment() {
  const TrustedRootSources sources = TrustedRootSourcesFromEnvironment();
  TrustOptions trust;
  if (!sources.bundleFile.empty()) {
    Result<std::string> content = ReadRegularFile(sources.bundleFile, kMaxTrustedRootsFileBytes);
    if (!content) {
      return std::unexpected(Unusable(sources.bundleVariable, sources.bundleFile,
                                      Sprintf("which cannot be read: %v", content.error().message)));
    }
    // This store is scratch space for AddCertificates and is freed with the block; what lasts is
    // the PEM text in bundlePem.
    X509StorePtr store(X509_STORE_new());
    if (AddCertificates(store.get(), trust.bundlePem, *content) == 0) {
      return std::unexpected(
          Unusable(sources.bundleVariable, sources.bundleFile, "which holds no PEM certificate"));
    }
  }
  if (Status problem = CheckDirectory(sources.directory); !problem.ok()) return std::unexpected(problem.error());
  trust.directory = sources.directory;
  // Where the system keeps its roots in a store (Windows), the store is
  // trusted besides the variables' files, and stands for the defaults.
  const bool systemStore = !Env::Default()->SystemRootCertificates().empty();
  // Never stays empty: without a system store, both the bundle and the directory add a part, named
  // or default.
  std::vector<std::string> parts;
  if (systemStore) parts.emplace_back("the system's certificate store");
  if (!sources.bundleFile.empty()) {
    parts.push_back(Sprintf("the bundle '%v' from %v", sources.bundleFile, sources.bundleVariable));
  } else if (!systemStore) {
    parts.emplace_back("the system's bundle");
  }
  if (!sources.directory.empty()) {
    parts.push_back(Sprintf("the directory '%v' from SSL_CERT_DIR", sources.directory));
  } else if (!systemStore) {
    parts.emplace_back("the system's directory");
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // Three parts read "A, B and C": the second gets a comma, the last an "and".
    if (i > 0) trust.sources += i + 1 == parts.size() ? " and " : ", ";
    trust.sources += parts[i];
  }
  // A machine that sets CURL_CA_BUNDLE for everything hides a later
  // SSL_CERT_FILE: say which one is in use.
  LogDebugf("Trusted roots: bundle %v, directory %v",
            sources.bundleFile.empty() ? "the system's" : Sprintf("'%v' from %v", sources.bundleFile, sources.bundleVariable),
            sources.directory.empty() ? "the system's" : Sprintf("'%v' from SSL_CERT_DIR", sources.directory));
  return trust;
}

}  // namespace azd::arm
