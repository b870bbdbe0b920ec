/*
 * Handles certificate sign-in: it turns PEM certificates into registrations and judges JWT client
 * assertions against them. ParseCertificate keeps a client ID, thumbprint and public key;
 * CheckClientAssertion picks the registration by client ID and the token's x5t header, checks the
 * claims and verifies the signature last. Both rely on the same base64url form, so thumbprints
 * compare as plain text. MakeTestCertificate supplies a matching key and certificate for that
 * path. Nothing is kept between calls.
 */
#include "tools/azure-sim/client_assertion.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "tools/azure-sim/openssl_handles.h"
#include "tools/azure-sim/simulator.h"

namespace azd::sim {

namespace {

// A character's position is its six-bit value, for encoding and decoding alike, so the order
// matters.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Refusals of a well-formed assertion share status 401 and "invalid_client"; only code and
// description differ. Malformed tokens get a 400 instead.
AssertionRejection Invalid(int code, std::string description) {
  return {401, "invalid_client", code, std::move(description)};
}

}  // namespace

// Bytes enter acc at the low end and leave six bits at a time from the top of the unread ones. Old
// bits shift out of the unsigned accumulator harmlessly, because the mask keeps only the current
// six.
std::string Base64UrlEncode(const std::string& bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Two or four bits may remain; they are padded with zeros on the right, and no '=' is added. "M"
  // (77, binary 01001101) gives 19, 'T', then 01 padded to 16, 'Q': "TQ".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// The reverse of Base64UrlEncode; nullopt means a character outside the alphabet, which includes
// '+' and '/'. Decoding ends at the first '=', and fewer than eight leftover bits are dropped:
// "TQ" gives 12 bits, one byte 77 and four spare bits.
std::optional<std::string> Base64UrlDecode(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // The length of 64 leaves out the array's terminating null, so a null character in the text is
    // refused too.
    const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!at) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

Result<RegisteredCertificate> ParseCertificate(const std::string& clientId, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Reads only the first certificate in the text.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail("certificate of client " + clientId + " is not a PEM certificate");
  unsigned char* der = nullptr;
  int derLength = i2d_X509(cert.get(), &der);
  if (derLength <= 0) return Fail("certificate of client " + clientId + " cannot be encoded");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(derLength), digest);
  OPENSSL_free(der);
  RegisteredCertificate registered;
  registered.clientId = clientId;
  registered.thumbprint = Base64UrlEncode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  // X509_get_pubkey returns a reference of its own, so the key outlives cert and needs
  // EVP_PKEY_free as its deleter.
  registered.publicKey.reset(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  if (!registered.publicKey) return Fail("certificate of client " + clientId + " has no usable public key");
  return registered;
}

// Returns nullopt when the assertion is accepted. The order of checks decides which error is
// reported: a token with both a wrong audience and a past exp gets 700021.
std::optional<AssertionRejection> CheckClientAssertion(const std::string& jwt, const std::string& clientId,
                                                       const std::string& tokenEndpoint,
                                                       const std::vector<RegisteredCertificate>& certificates,
                                                       long long nowSeconds) {
  const AssertionRejection malformed{400, "invalid_request", 50027, "JWT token is invalid or malformed."};
  auto dot1 = jwt.find('.');
  auto dot2 = dot1 == std::string::npos ? dot1 : jwt.find('.', dot1 + 1);
  // Exactly two dots are required: both "a.b" and "a.b.c.d" are malformed.
  if (dot2 == std::string::npos || jwt.find('.', dot2 + 1) != std::string::npos) return malformed;
  auto headerText = Base64UrlDecode(jwt.substr(0, dot1));
  auto claimsText = Base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = Base64UrlDecode(jwt.substr(dot2 + 1));
  if (!headerText || !claimsText || !signature) return malformed;
  // Without exceptions, bad JSON becomes a discarded value, which the is_object test below turns
  // away.
  auto header = nlohmann::json::parse(*headerText, nullptr, false);
  auto claims = nlohmann::json::parse(*claimsText, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return malformed;

  if (header.value("alg", "") != "RS256")
    return Invalid(5002738, "The client assertion must be signed with RS256.");
  const std::string x5t = header.contains("x5t") && header["x5t"].is_string() ? header["x5t"].get<std::string>() : "";
  const RegisteredCertificate* cert = nullptr;
  // Client and thumbprint must both match, so another client's certificate does not count. With
  // duplicates the last one is used.
  for (const auto& c : certificates)
    if (c.clientId == clientId && c.thumbprint == x5t) cert = &c;
  if (!cert)
    return Invalid(700027,
                   "The certificate with identifier used to sign the client assertion is not registered on "
                   "application. [Reason - The key was not found., Thumbprint of key used by client: '" +
                       x5t + "']");

  // A missing claim or one of another type reads as empty, so an aud given as an array fails the
  // comparison.
  auto text = [&](const char* key) {
    return claims.contains(key) && claims[key].is_string() ? claims[key].get<std::string>() : std::string();
  };
  auto number = [&](const char* key) -> std::optional<long long> {
    if (claims.contains(key) && claims[key].is_number()) return claims[key].get<long long>();
    return std::nullopt;
  };
  // Trailing slashes are dropped on both sides, so an audience ending in "/token/" equals one
  // ending in "/token".
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (trimmed(text("aud")) != trimmed(tokenEndpoint))
    return Invalid(700021, "Client assertion audience claim does not match Realm issuer. Review the documentation "
                           "at https://aka.ms/certCredentials .");
  if (text("iss") != clientId || text("sub") != clientId)
    return Invalid(700023, "Client assertion issuer and subject must be the client ID '" + clientId + "'.");
  // exp is required, nbf optional. With nowSeconds 1000, exp 1000 is refused and 1001 passes; nbf
  // 1300 passes and 1301 is refused.
  auto exp = number("exp");
  auto nbf = number("nbf");
  // nbf tolerates five minutes of clock skew, as the service does; exp must lie ahead.
  if (!exp || *exp <= nowSeconds || (nbf && *nbf - 300 > nowSeconds))
    return Invalid(700024, "Client assertion is not within its valid time range.");

  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The header and claims exactly as received, with the dot between them; re-encoding the parsed
  // JSON could change the bytes and break the signature.
  const std::string signedPart = jwt.substr(0, dot2);
  // OpenSSL reports a bad signature as 0 and other failures possibly as negative values, so only 1
  // counts as success.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, cert->publicKey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
  if (!ok) return Invalid(7000274, "Client assertion failed signature validation.");
  return std::nullopt;
}

TestCertificate MakeTestCertificate(const std::string& commonName) {
  PkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  // X.509 versions count from zero: 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back keeps the certificate valid for a reader whose clock is slightly behind;
  // it ends 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // Issuer equals subject, making it self-signed. The name must be complete before this copy, and
  // signing comes last because it covers all the fields set above.
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());

  TestCertificate out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  out.certificatePem = BioText(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so it can be read back without a passphrase.
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.privateKeyPem = BioText(keyBio.get());
  return out;
}

}  // namespace azd::sim
