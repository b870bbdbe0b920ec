#include "cli/http_proxy.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "certificates/certificates.h"
#include "log/log.h"
#include "os/os_services.h"
#include "tests/support/env_wrapper.h"
#include "tests/support/temp_dir.h"

namespace azd {
namespace {

using testing::TempDir;
using testing::WriteFile;

struct ProxyCase {
  const char* proxy;
  const char* url;
  const char* user;
  const char* pwd;
  const char* error;  // "" when accepted
};

TEST(CLIInitProxy, SplitsAndValidatesTheProxyText) {
  const ProxyCase cases[] = {
      {"http://user:secret@proxy.example:3128", "http://proxy.example:3128", "user", "secret", ""},
      {"https://proxy.example:443", "https://proxy.example:443", "", "", ""},
      {"http://user@proxy:3128", "http://proxy:3128", "user", "",
       "the HTTP(S) proxy user (user) is set but not the password"},
      {"http://:secret@proxy:3128", "http://proxy:3128", "", "secret",
       "the HTTP(S) proxy password is set but not the user"},
      {"proxy:3128", "proxy:3128", "", "", "malformed HTTP(S) proxy URL 'proxy:3128'"},
      {"proxyhost@proxy:3128", "proxyhost://proxy:3128", "", "", ""},
      {"http://u:p@first@second", "http://first", "u", "p", ""},
      {"http://u:p:extra@proxy:1", "http://proxy:1", "u", "p", ""},
      {"http://u:p@", "http://", "u", "p", "malformed HTTP(S) proxy URL 'http://'"},
      {"://u:p@proxy", "://proxy", "u", "p", "malformed HTTP(S) proxy URL '://proxy'"},
      {"http://proxy://x", "http://proxy://x", "", "", "malformed HTTP(S) proxy URL 'http://proxy://x'"},
      {"@proxy", "://proxy", "", "", "malformed HTTP(S) proxy URL '://proxy'"},
  };
  for (const auto& c : cases) {
    const Status error = CLIInitProxy(c.proxy, "");
    ASSERT_TRUE(cliProxyConfiguration) << c.proxy;
    EXPECT_EQ(cliProxyConfiguration->url, c.url) << c.proxy;
    EXPECT_EQ(cliProxyConfiguration->user, c.user) << c.proxy;
    EXPECT_EQ(cliProxyConfiguration->pwd, c.pwd) << c.proxy;
    EXPECT_EQ(!error.ok() ? error.error().message : "", c.error) << c.proxy;
    EXPECT_FALSE(cliProxyConfiguration->caPool) << c.proxy;
  }
}

TEST(ValidateProxy, RulesOnAnEmptyURL) {
  HTTPProxyConfiguration configuration;
  EXPECT_EQ(validateProxy(configuration).error().message, "the HTTP(S) proxy URL is empty");
  configuration.user = "bob";
  EXPECT_EQ(validateProxy(configuration).error().message, "Empty HTTP(S) Proxy URL in presence of user (bob)");
  configuration.pwd = "pw";
  EXPECT_EQ(validateProxy(configuration).error().message, "Empty HTTP(S) Proxy URL in presence of user (bob) or password");
  configuration.url = "http://h:1";
  EXPECT_TRUE(validateProxy(configuration).ok());
}

TEST(RedactProxyText, HidesThePasswordOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy:3128", "http://user:***@proxy:3128"},
      {"http://user:p@ss@proxy:3128", "http://user:***@proxy:3128"},
      {"user:secret@proxy", "user:***@proxy"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user:@proxy", "http://user:@proxy"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(RedactProxyText(text), expected) << text;
}

TEST(RedactedProxyProblem, TheLoggedFormNeverHoldsThePassword) {
  struct Case {
    const char* proxy;
    const char* logged;
  };
  const Case cases[] = {
      // Without "://" before the "@", the user and password end up in the URL.
      {"admin:Sup3rS3cret@", "malformed HTTP(S) proxy URL 'admin:***://'"},
      // A password holding "@" and "://" spills into the URL.
      {"http://u:pa@ss://x@proxy", "malformed HTTP(S) proxy URL 'http://***'"},
      {"http://user@proxy", "the HTTP(S) proxy user (user) is set but not the password"},
      {"host:3128", "malformed HTTP(S) proxy URL 'host:3128'"},
      {"http://u:p@proxy:1", ""},
  };
  for (const auto& c : cases) {
    const Status error = CLIInitProxy(c.proxy, "");
    EXPECT_EQ(RedactedProxyProblem(*cliProxyConfiguration, c.proxy), c.logged) << c.proxy;
    EXPECT_EQ(!error.ok(), *c.logged != '\0') << c.proxy;
  }
}

// What may be shown of the URL: whatever part of the password the split put
// into it is masked, the rest stays as typed.
TEST(ShownProxyURL, MasksThePartsOfThePasswordThatReachTheURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      // Without "://" the user and password become the scheme.
      {"user:pass-1234@proxy:3128", "user:***://proxy:3128"},
      // An unencoded "@" in the password: its tail becomes the host.
      {"http://user:p@ss-5678@proxy:3128", "http://***"},
      {"http://user:p@ss:8080@proxy:3128", "http://***"},
      {"http://u:pa@ss://x@proxy", "http://***"},
      {"proxyhost@proxy:3128", "proxyhost://proxy:3128"},
      {"http://user@proxy:3128", "http://proxy:3128"},
      {"http://u:p%40ss@proxy:1", "http://proxy:1"},
  };
  for (const auto& [proxy, shown] : cases) {
    EXPECT_EQ(ShownProxyURL(proxy), shown) << proxy;
    (void)CLIInitProxy(proxy, "");  // accepted or not, the configuration shows the same
    EXPECT_EQ(cliProxyConfiguration->shownURL, shown) << proxy;
  }
}

TEST(DecodeProxyCredential, PercentEscapesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},          {"p%40ss", "p@ss"},  {"a%3Ab%3ac", "a:b:c"}, {"100%25", "100%"},
      {"%", "%"},                  {"%4", "%4"},        {"%zz%4g", "%zz%4g"},   {"%%41", "%A"},
      {"%2540", "%40"},            {"", ""},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(DecodeProxyCredential(text), decoded) << text;
}

// The logger learns the proxy password as typed, as split and as decoded.
TEST(CLIInitProxy, RegistersThePasswordWithTheLogger) {
  ASSERT_TRUE(CLIInitProxy("http://user:Pr0xy%40Pass-1@proxy:1", "").ok());
  EXPECT_EQ(MaskLogSecrets("[Pr0xy%40Pass-1] [Pr0xy@Pass-1]"), "[***] [***]");
  // Typed with an unencoded "@": the whole typed password and the part before the "@".
  ASSERT_TRUE(CLIInitProxy("http://user:Pr0xy2@Tail-2@proxy:1", "").ok());
  EXPECT_EQ(MaskLogSecrets("[Pr0xy2@Tail-2] [Pr0xy2]"), "[***] [***]");
  // Rejected proxies too: the rejection line is not the only one that could show it.
  ASSERT_FALSE(CLIInitProxy("Pr0xyUser:Pr0xy-Pass-3@", "").ok());
  EXPECT_EQ(MaskLogSecrets("[Pr0xy-Pass-3]"), "[***]");
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// A fresh self-signed CA certificate, so the test needs no file of its own.
CertPtr MakeCertificate(const char* commonName) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

int CountCertificates(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

bool PoolHolds(X509_STORE* store, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, cert) == 0) return true;
  }
  return false;
}

size_t CountPemBlocks(const std::string& pem) {
  size_t count = 0;
  for (size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++count;
  return count;
}

class ProxyCA : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto roots = SystemRootCertificatesPem();
    ASSERT_TRUE(roots.has_value()) << "the system's root certificates are needed";
    HTTPProxyConfiguration system;
    ASSERT_FALSE(fillCA(system, dir_ / "none.pem").ok());
    systemCount_ = CountCertificates(system.caPool.get());
    ASSERT_GT(systemCount_, 0);
  }
  TempDir dir_;
  int systemCount_ = 0;
};

TEST_F(ProxyCA, HttpsProxyAddsTheCertificatesOfTheFile) {
  CertPtr first = MakeCertificate("proxy CA one");
  CertPtr second = MakeCertificate("proxy CA two");
  const std::string pemFirst = ToPem(first.get());
  const std::string file = dir_ / "ca.pem";
  WriteFile(file, "leading text\n" + pemFirst +
                      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
                      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
                      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" +
                      ToPem(second.get()));
  ASSERT_TRUE(CLIInitProxy("https://u:p@proxy:443", file).ok());
  const HTTPProxyConfiguration& configuration = *cliProxyConfiguration;
  EXPECT_EQ(configuration.caPath, file);
  ASSERT_TRUE(configuration.caPool);
  EXPECT_EQ(CountCertificates(configuration.caPool.get()), systemCount_ + 2);
  EXPECT_TRUE(PoolHolds(configuration.caPool.get(), first.get()));
  EXPECT_TRUE(PoolHolds(configuration.caPool.get(), second.get()));
  EXPECT_EQ(CountPemBlocks(configuration.caPoolPem), static_cast<size_t>(systemCount_ + 2));
  EXPECT_NE(configuration.caPoolPem.find(pemFirst), std::string::npos);
}

TEST_F(ProxyCA, MissingFileKeepsTheSystemRootsAndIsAccepted) {
  ASSERT_TRUE(CLIInitProxy("https://proxy:443", dir_ / "none.pem").ok());
  EXPECT_EQ(cliProxyConfiguration->caPath, dir_ / "none.pem");
  ASSERT_TRUE(cliProxyConfiguration->caPool);
  EXPECT_EQ(CountCertificates(cliProxyConfiguration->caPool.get()), systemCount_);
}

TEST_F(ProxyCA, OnlyALowerCaseHttpsProxyLoadsTheFile) {
  const std::string file = dir_ / "ca.pem";
  WriteFile(file, ToPem(MakeCertificate("unused").get()));
  for (const char* proxy : {"http://proxy:3128", "HTTPS://proxy:443", "Https://proxy:443"}) {
    ASSERT_TRUE(CLIInitProxy(proxy, file).ok()) << proxy;
    EXPECT_EQ(cliProxyConfiguration->caPath, "") << proxy;
    EXPECT_FALSE(cliProxyConfiguration->caPool) << proxy;
  }
  // A rejected https proxy never gets as far as the file either.
  ASSERT_FALSE(CLIInitProxy("https://user@proxy:443", file).ok());
  EXPECT_FALSE(cliProxyConfiguration->caPool);
}

// Neither a device nor a FIFO is read as a CA file (a device would never end),
// and a CA file that is not read does not reject the proxy.
TEST_F(ProxyCA, DeviceFIFOOrHugeFileIsUnreadableAndKeepsTheSystemRoots) {
  const std::string huge = dir_ / "huge.pem";
  WriteFile(huge, "");
  std::filesystem::resize_file(huge, kMaxProxyCAFileBytes + 1);
#ifdef _WIN32
  // Windows' file systems hold no FIFO; its null device is the device.
  const std::pair<std::string, std::string> cases[] = {
      {"NUL", "read NUL: not a regular file"},
      {huge, "read " + huge + ": file too large (more than 16777216 bytes)"},
  };
#else
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir_ / "fifo", "read " + (dir_ / "fifo") + ": not a regular file"},
      {huge, "read " + huge + ": file too large (more than 16777216 bytes)"},
  };
#endif
  for (const auto& [path, error] : cases) {
    HTTPProxyConfiguration configuration;
    const Status read = fillCA(configuration, path);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error().message, error);
    EXPECT_EQ(CountCertificates(configuration.caPool.get()), systemCount_) << path;

    ASSERT_TRUE(CLIInitProxy("https://proxy:443", path).ok()) << path;
    EXPECT_EQ(CountCertificates(cliProxyConfiguration->caPool.get()), systemCount_) << path;
  }
}

TEST_F(ProxyCA, EmptyPathChangesNothing) {
  HTTPProxyConfiguration configuration;
  EXPECT_TRUE(fillCA(configuration, "").ok());
  EXPECT_EQ(configuration.caPath, "");
  EXPECT_FALSE(configuration.caPool);
  ASSERT_TRUE(CLIInitProxy("https://proxy:443", "").ok());
  EXPECT_FALSE(cliProxyConfiguration->caPool);
}

std::string ToDer(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// A system that keeps roots in a store of its own (Windows): no bundle file,
// and the store's certificates in DER, one of them not a certificate.
class StoreEnv : public testing::EnvWrapper {
 public:
  explicit StoreEnv(std::vector<std::string> der) : der_(std::move(der)) {}
  std::vector<std::string> SystemRootBundleFiles() const override { return {}; }
  std::vector<std::string> SystemRootCertificates() const override { return der_; }

 private:
  std::vector<std::string> der_;
};

// The store's roots join the pools of the servers and of an https proxy,
// beside whatever bundle there is; what does not parse is passed over.
TEST(SystemCertificateStore, RootsJoinThePoolsBesideTheBundle) {
  CertPtr first = MakeCertificate("store root one");
  CertPtr second = MakeCertificate("store root two");
  const StoreEnv env({ToDer(first.get()), "not a certificate", ToDer(second.get())});

  X509StorePtr store(X509_STORE_new());
  std::string pem;
  EXPECT_EQ(AddSystemStoreCertificates(store.get(), pem, env), 2u);
  EXPECT_EQ(CountCertificates(store.get()), 2);
  EXPECT_TRUE(PoolHolds(store.get(), first.get()));
  EXPECT_TRUE(PoolHolds(store.get(), second.get()));
  EXPECT_EQ(pem, ToPem(first.get()) + ToPem(second.get()));

  TempDir dir;
  const std::string bundle = dir / "bundle.pem";
  CertPtr bundled = MakeCertificate("bundle root");
  WriteFile(bundle, ToPem(bundled.get()));
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::unsetenv("CURL_CA_BUNDLE");
  const std::optional<std::string> roots = SystemRootCertificatesPem(env);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(*roots, ToPem(bundled.get()) + ToPem(first.get()) + ToPem(second.get()));

  // The platform's own store: none on POSIX, whose roots are in files.
  const StoreEnv empty({});
  std::string none;
  X509StorePtr untouched(X509_STORE_new());
  EXPECT_EQ(AddSystemStoreCertificates(untouched.get(), none, empty), 0u);
  EXPECT_EQ(CountCertificates(untouched.get()), 0);
}

}  // namespace
}  // namespace azd
