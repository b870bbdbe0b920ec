// Which trusted roots the trust variables give the transport, which variable
// wins, and the errors that name a variable pointing at something unusable.
#include "azure-plugin/arm/trust.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/azure-plugin/arm/arm_test_support.h"
#include "tests/support/system_files.h"
#include "tests/support/temp_dir.h"
#include "tools/azure-sim/simulator.h"
#include "tools/azure-sim/tls_certificates.h"

namespace azd::arm {
namespace {

// What separates the directories of SSL_CERT_DIR: a drive's colon is part of
// a Windows path.
#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

using testing::EnvironmentGuard;

class TrustFromEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) env_.Unset(name);
    first_ = sim::MakeLoopbackTlsIdentity()->caCertificatePem;
    second_ = sim::MakeLoopbackTlsIdentity()->caCertificatePem;
    azd::testing::WriteFile(dir_ / "first.pem", first_);
    // A bundle as distributions write them: comments, a key block and a
    // broken block among the certificates.
    azd::testing::WriteFile(dir_ / "second.pem", "# company roots\n" + sim::MakeTestCertificate().privateKeyPem +
                                                     "-----BEGIN CERTIFICATE-----\nnot base64\n"
                                                     "-----END CERTIFICATE-----\n" +
                                                     second_);
    azd::testing::WriteFile(dir_ / "empty.pem", "");
    std::filesystem::create_directory(dir_ / "certs");
  }

  EnvironmentGuard env_;
  azd::testing::TempDir dir_;
  std::string first_, second_;
};

TEST_F(TrustFromEnvironment, EachVariableReplacesItsOwnDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> certFile, certDir, curlBundle;
    std::string bundle;     // "first", "second" or "" for the default
    std::string directory;
  };
  const std::string first = dir_ / "first.pem";
  const std::string second = dir_ / "second.pem";
  const std::string certs = dir_ / "certs";
  const std::string listed = certs + kListSeparator + kListSeparator + certs;
  const Case cases[] = {
      {"nothing set: libcurl's defaults", {}, {}, {}, "", ""},
      {"SSL_CERT_FILE", first, {}, {}, "first", ""},
      {"CURL_CA_BUNDLE", {}, {}, second, "second", ""},
      {"CURL_CA_BUNDLE wins over SSL_CERT_FILE", first, {}, second, "second", ""},
      {"the losing variable is not read", dir_ / "missing.pem", {}, first, "first", ""},
      {"an empty CURL_CA_BUNDLE counts as unset", second, {}, "", "second", ""},
      {"SSL_CERT_DIR alone keeps the default bundle", {}, certs, {}, "", certs},
      {"SSL_CERT_DIR as a list", {}, listed, {}, "", listed},
      {"file and directory together", first, certs, {}, "first", certs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : {std::pair{"SSL_CERT_FILE", c.certFile}, std::pair{"SSL_CERT_DIR", c.certDir},
                                      std::pair{"CURL_CA_BUNDLE", c.curlBundle}}) {
      if (value) {
        env_.Set(name, *value);
      } else {
        env_.Unset(name);
      }
    }
    auto trust = TrustOptionsFromEnvironment();
    ASSERT_TRUE(trust.has_value()) << trust.error().message;
    const std::string expected = c.bundle == "first" ? first_ : c.bundle == "second" ? second_ : "";
    // Only the certificates reach the transport, not the comments or the key.
    EXPECT_EQ(trust->bundlePem, expected);
    EXPECT_EQ(trust->directory, c.directory);
    // What a certificate failure says of where the roots came from.
    const std::string bundleFrom = !c.curlBundle || c.curlBundle->empty()
                                       ? "SSL_CERT_FILE"
                                       : "CURL_CA_BUNDLE";
    const std::string bundleFile = bundleFrom == "CURL_CA_BUNDLE" ? *c.curlBundle : c.certFile.value_or("");
    const std::string bundlePart = "the bundle '" + bundleFile + "' from " + bundleFrom;
    const std::string directoryPart = "the directory '" + c.directory + "' from SSL_CERT_DIR";
#ifdef _WIN32
    // Windows' certificate store is trusted besides the variables' files and
    // stands for the defaults.
    std::vector<std::string> parts = {"the system's certificate store"};
    if (!c.bundle.empty()) parts.push_back(bundlePart);
    if (!c.directory.empty()) parts.push_back(directoryPart);
    std::string sources = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) sources += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
    EXPECT_EQ(trust->sources, sources);
#else
    EXPECT_EQ(trust->sources, (c.bundle.empty() ? "the system's bundle" : bundlePart) + " and " +
                                  (c.directory.empty() ? "the system's directory" : directoryPart));
#endif
  }
}

TEST_F(TrustFromEnvironment, UnusableValuesAreErrorsNamingTheVariable) {
  struct Case {
    const char* variable;
    std::string value;
    std::string error;
  };
  const std::string missing = dir_ / "missing.pem";
  const std::string keyOnly = dir_ / "key.pem";
  azd::testing::WriteFile(keyOnly, sim::MakeTestCertificate().privateKeyPem);
  // A FIFO without a writer would hold the reader for ever; a bundle past the
  // limit is refused before it is read.
#ifdef _WIN32
  // Windows' file systems hold no FIFO; its null device is the file that is
  // not a regular one.
  const std::string fifo = "NUL";
#else
  const std::string fifo = dir_ / "roots.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
#ifdef _WIN32
  const std::string kNotADirectory = azd::testing::WindowsErrorText(azd::testing::kWindowsDirectoryNameInvalid);
#else
  const std::string kNotADirectory = "not a directory";
#endif
  const std::string huge = dir_ / "huge.pem";
  azd::testing::WriteFile(huge, first_);
  std::filesystem::resize_file(huge, kMaxTrustedRootsFileBytes + 1);
  const Case cases[] = {
      {"SSL_CERT_FILE", missing,
       "cannot sign in: SSL_CERT_FILE names '" + missing + "', which cannot be read: open " + missing + ": " +
           azd::testing::NotFoundText(false)},
      {"SSL_CERT_FILE", dir_.path(),
       "cannot sign in: SSL_CERT_FILE names '" + dir_.path() + "', which cannot be read: read " + dir_.path() +
           ": is a directory"},
      {"SSL_CERT_FILE", fifo,
       "cannot sign in: SSL_CERT_FILE names '" + fifo + "', which cannot be read: read " + fifo + ": not a regular file"},
      {"CURL_CA_BUNDLE", huge,
       "cannot sign in: CURL_CA_BUNDLE names '" + huge + "', which cannot be read: read " + huge +
           ": file too large (more than 16777216 bytes)"},
      {"CURL_CA_BUNDLE", dir_ / "empty.pem",
       "cannot sign in: CURL_CA_BUNDLE names '" + (dir_ / "empty.pem") + "', which holds no PEM certificate"},
      {"CURL_CA_BUNDLE", keyOnly, "cannot sign in: CURL_CA_BUNDLE names '" + keyOnly + "', which holds no PEM certificate"},
      {"SSL_CERT_DIR", dir_ / "first.pem",
       "cannot sign in: SSL_CERT_DIR names '" + (dir_ / "first.pem") +
           "', which is not a directory that can be read: open " + (dir_ / "first.pem") + ": " + kNotADirectory},
      {"SSL_CERT_DIR", dir_ / "certs" + kListSeparator + missing,
       "cannot sign in: SSL_CERT_DIR names '" + missing + "', which is not a directory that can be read: open " +
           missing + ": " + azd::testing::NotFoundText(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EnvironmentGuard one;
    one.Set(c.variable, c.value);
    auto trust = TrustOptionsFromEnvironment();
    ASSERT_FALSE(trust.has_value());
    EXPECT_EQ(trust.error().message, c.error);
  }
}

}  // namespace
}  // namespace azd::arm
