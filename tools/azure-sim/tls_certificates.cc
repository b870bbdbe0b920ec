/*
 * Builds a throwaway two-level certificate chain in memory and returns it as PEM text.
 * MakeLoopbackTlsIdentity makes two separate P-256 keys, then takes the CA and after it the server
 * certificate through the same steps: fill in the fields, add the extensions, sign with the CA
 * key. The CA has to be finished first, because the server certificate takes its issuer name and
 * authority key identifier from it.
 */
#include "tools/azure-sim/tls_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tools/azure-sim/openssl_handles.h"

namespace azd::sim {

namespace {

// A certificate for key with the given subject common name, valid for a day
// either side of now (a clock a little off must not make it unusable); the
// issuer's name and key-identifier extension come from issuer (itself when
// null, for the CA).
X509Ptr NewCertificate(EVP_PKEY* key, const char* commonName, X509* issuer) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Offsets are in seconds from now: 86400 is one day, giving a window of 48 hours in all.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("azure-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  // Must follow the subject entries: a self-issued certificate copies its own name here, and would
  // get an empty issuer if this ran earlier.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Adds the extensions in list order and stops at the first failure, leaving the earlier ones in
// place. The certificate's public key must already be set, since "hash" is computed from it.
bool AddExtensions(X509* cert, X509* issuer, std::initializer_list<std::pair<int, const char*>> extensions) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) return false;
  }
  return true;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

}  // namespace

Result<TlsIdentity> MakeLoopbackTlsIdentity() {
  PkeyPtr caKey(EVP_EC_gen("P-256"));
  PkeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return Fail("cannot make the TLS keys");

  X509Ptr ca = NewCertificate(caKey.get(), "azure-sim test CA", nullptr);
  // Signing comes last because the signature covers the extensions. X509_sign returns the
  // signature's length, hence the test for <= 0. With pathlen:0 this CA can issue end certificates
  // but no further CAs.
  if (!ca ||
      !AddExtensions(ca.get(), nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}}) ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
    return Fail("cannot make the simulator's CA certificate");
  }

  X509Ptr server = NewCertificate(serverKey.get(), "localhost", ca.get());
  // "keyid:always" makes the call fail unless the CA already carries its subject key identifier.
  // The signing key is the CA's, not serverKey.
  if (!server ||
      !AddExtensions(server.get(), ca.get(),
                     {{NID_basic_constraints, "critical,CA:FALSE"},
                      {NID_key_usage, "critical,digitalSignature"},
                      {NID_ext_key_usage, "serverAuth"},
                      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                      {NID_subject_key_identifier, "hash"},
                      {NID_authority_key_identifier, "keyid:always"}}) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0) {
    return Fail("cannot make the simulator's server certificate");
  }

  // The CA's private key is left out of the result, so callers cannot issue more certificates from
  // this CA.
  TlsIdentity identity;
  identity.caCertificatePem = CertificatePem(ca.get());
  identity.certificatePem = CertificatePem(server.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  PEM_write_bio_PrivateKey(keyBio.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  identity.privateKeyPem = BioText(keyBio.get());
  return identity;
}

}  // namespace azd::sim
