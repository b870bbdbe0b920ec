// The simulator over HTTPS: a certificate its own CA issued for the loopback
// names, links that keep the scheme, given certificate files, and handshakes
// that a silent client cannot hold up.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tests/support/sockets.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/azure-sim/sim_client.h"
#include "tools/azure-sim/simulator.h"
#include "tools/azure-sim/tls_certificates.h"

namespace azd::sim {
namespace {

using ::testing::StartsWith;
using testing::ArmPath;
using testing::Reply;
using testing::ToReply;

ServerOptions Https() {
  ServerOptions options;
  options.tls = true;
  return options;
}

// A client for host:port that trusts exactly the certificates of caPem.
std::unique_ptr<httplib::SSLClient> TrustingClient(const std::string& host, int port, const std::string& caPem) {
  auto client = std::make_unique<httplib::SSLClient>(host, port);
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  client->set_ca_cert_store(store);  // the client owns it now
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(30);
  return client;
}

// Whether a handshake of our own with ip:port verifies the server's chain
// against caPem and finds ip among the certificate's names.
bool HandshakeVerifiesAddress(const std::string& ip, int port, const std::string& caPem) {
  namespace net = azd::testing::net;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), cert);
    X509_free(cert);
  }
  BIO_free(bio);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context), ip.c_str());
  const net::Socket socket = net::Connect(ip, std::to_string(port));
  bool verified = false;
  if (socket != net::kNoSocket) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, net::SslDescriptor(socket));
    verified = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    SSL_free(ssl);
    net::Close(socket);
  }
  SSL_CTX_free(context);
  return verified;
}

std::string SecretToken(httplib::SSLClient& client) {
  Reply reply = ToReply(client.Post(std::string("/") + testing::kTenant + "/oauth2/v2.0/token",
                                    httplib::Params{{"grant_type", "client_credentials"},
                                                    {"client_id", testing::kClientId},
                                                    {"client_secret", testing::kSecret},
                                                    {"scope", testing::kScope}}));
  return reply.status == 200 ? reply.Json().value("access_token", "") : "";
}

TEST(SimulatorTls, ServesBothServicesUnderBothLoopbackNamesWithItsOwnCa) {
  Scenario scenario = Generate(3, 1);
  scenario.pageSizes.resourceGroups = 1;
  Simulator sim(scenario, Https());
  ASSERT_TRUE(sim.Start().has_value());
  EXPECT_EQ(sim.BaseUrl(), "https://127.0.0.1:" + std::to_string(sim.Port()));
  ASSERT_THAT(sim.CaCertificatePem(), StartsWith("-----BEGIN CERTIFICATE-----"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto client = TrustingClient(host, sim.Port(), sim.CaCertificatePem());
#ifdef __MINGW32__
    // httplib built with MinGW matches a certificate's names as DNS names
    // only (it leaves its address match out there): the address is checked
    // by a handshake of our own, the services then without httplib's check.
    if (host == "127.0.0.1") {
      ASSERT_TRUE(HandshakeVerifiesAddress(host, sim.Port(), sim.CaCertificatePem()));
      client->enable_server_certificate_verification(false);
    }
#endif
    const std::string token = SecretToken(*client);
    ASSERT_FALSE(token.empty()) << "verify result " << client->get_openssl_verify_result();
    // A page of one group: its nextLink must lead back over https.
    Reply page = ToReply(client->Get(ArmPath("/resourcegroups", "2021-04-01"),
                                     httplib::Headers{{"Authorization", "Bearer " + token}}));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.Json().value("nextLink", ""), StartsWith("https://" + host + ":"));
  }
}

TEST(SimulatorTls, AnotherCaIsRefused) {
  Simulator sim(Generate(1, 1), Https());
  ASSERT_TRUE(sim.Start().has_value());
  auto client = TrustingClient("127.0.0.1", sim.Port(), MakeLoopbackTlsIdentity()->caCertificatePem);
  EXPECT_FALSE(client->Get("/"));
  EXPECT_EQ(sim.Totals().requests, 0u);
}

TEST(SimulatorTls, ServesGivenCertificateFilesAndRefusesAMismatchedKey) {
  azd::testing::TempDir dir;
  const auto identity = MakeLoopbackTlsIdentity();
  const auto other = MakeLoopbackTlsIdentity();
  ASSERT_TRUE(identity && other);
  azd::testing::WriteFile(dir / "cert.pem", identity->certificatePem);
  azd::testing::WriteFile(dir / "key.pem", identity->privateKeyPem);
  azd::testing::WriteFile(dir / "other-key.pem", other->privateKeyPem);

  ServerOptions given = Https();
  given.tlsCertificateFile = dir / "cert.pem";
  given.tlsKeyFile = dir / "key.pem";
  Simulator sim(Generate(1, 1), given);
  ASSERT_TRUE(sim.Start().has_value());
  EXPECT_EQ(sim.CaCertificatePem(), "");  // it made none
  auto client = TrustingClient("localhost", sim.Port(), identity->caCertificatePem);
  EXPECT_FALSE(SecretToken(*client).empty());

  given.tlsKeyFile = dir / "other-key.pem";
  Simulator mismatched(Generate(1, 1), given);
  auto started = mismatched.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().message, ::testing::HasSubstr("key"));
}

// Silent clients each hold a connection in the middle of its handshake. A
// real client is still answered while they are connected: had the accepting
// thread waited on their handshakes, it would only reach the real client
// after the server gave up on them and closed their connections.
TEST(SimulatorTls, SilentClientsDoNotHoldUpOthers) {
  Simulator sim(Generate(1, 1), Https());
  ASSERT_TRUE(sim.Start().has_value());
  namespace net = azd::testing::net;
  std::vector<net::Socket> silent;
  for (int n = 0; n < 3; ++n) {
    const net::Socket fd = net::Connect("127.0.0.1", std::to_string(sim.Port()));
    ASSERT_NE(fd, net::kNoSocket);
    silent.push_back(fd);
  }
#ifdef __MINGW32__
  // httplib built with MinGW matches no address among a certificate's names.
  const std::string host = "localhost";
#else
  const std::string host = "127.0.0.1";
#endif
  auto client = TrustingClient(host, sim.Port(), sim.CaCertificatePem());
  EXPECT_FALSE(SecretToken(*client).empty());
  for (net::Socket fd : silent) {
    // Still open: nothing to read yet, and no end of stream.
    EXPECT_TRUE(net::OpenAndQuiet(fd));
    net::Close(fd);
  }
}

}  // namespace
}  // namespace azd::sim
