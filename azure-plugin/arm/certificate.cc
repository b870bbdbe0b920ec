/*
 * Turns the bytes of a certificate file into an RSA key with its matching certificate, and signs
 * JWT client assertions with that key. Load reads the file and hands over to FromBytes, which
 * tells PEM from PKCS#12 by content, collects the key and the certificates, and keeps the
 * certificate that fits the key along with its thumbprint. SignAssertion then just reads those
 * members. The steps share OpenSSL's per-thread error queue, so it is cleared at chosen points to
 * make an error message name the failure at hand.
 */
#include "azure-plugin/arm/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text_format.h"
#include "os/os_services.h"

namespace azd::arm {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Pkcs12Deleter {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
// Frees the stack and the certificates still in it. Certificates shifted out earlier are no longer
// in the stack, so they are not freed twice.
struct CertStackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The reason of the latest OpenSSL failure, and an empty error queue after.
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    // OpenSSL returns null when it has no text for a code; the number is reported then.
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : Sprintf("OpenSSL error %v", code);
  }
  ERR_clear_error();
  return reason.empty() ? std::string("unknown reason") : reason;
}

// OpenSSL calls this for an encrypted PEM key and takes the returned length, so the buffer needs
// no terminating zero. Supplying it also keeps OpenSSL from prompting on the terminal. The copy
// never exceeds the size of the buffer.
int PasswordCallback(char* buffer, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  if (password == nullptr || size <= 0) return 0;
  const int length = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
  std::copy_n(password->data(), length, buffer);
  return length;
}

// Windows exports PKCS#12 files with RC2 and 3DES, which OpenSSL 3 keeps in
// its legacy provider.
void LoadLegacyProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it
    // has to be named here too. The handles are not kept, and the providers stay loaded for the
    // rest of the process.
    OSSL_PROVIDER_load(nullptr, "default");
  });
}

std::string Uuid4() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  // Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xab becomes 0x4b, and a
  // byte 8 of 0xff becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock appends. A 20-byte SHA-1 needs 4 * 7 + 1 = 29; the resize leaves 28, and
  // dropping one = leaves 27.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::shared_ptr<ClientCertificate>> ClientCertificate::Load(const std::string& path,
                                                                  const std::string& password) {
  Result<std::string> bytes = ReadRegularFile(path, kMaxClientCertificateFileBytes);
  // Passes on the reader's error code, so callers can still tell the kinds of read failure apart.
  if (!bytes) {
    return Fail(Sprintf("cannot read the client certificate file '%v': %v", path, bytes.error().message),
                bytes.error().code);
  }
  return FromBytes(*bytes, password, path);
}

Result<std::shared_ptr<ClientCertificate>> ClientCertificate::FromBytes(std::string_view bytes,
                                                                       const std::string& password,
                                                                       const std::string& path) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
  std::vector<std::unique_ptr<X509, X509Deleter>> certificates;
  // Drops errors left on this thread by earlier OpenSSL calls, which could otherwise end up in a
  // message below.
  ERR_clear_error();

  // Searches the whole content because PEM files may carry text before the first block.
  if (bytes.find("-----BEGIN") != std::string_view::npos) {
    // The BIO reads from the caller's memory without copying it, so bytes must stay valid until
    // parsing ends.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certificates.emplace_back(cert);
    ERR_clear_error();  // the loop ends on "no start line"
    // The certificate loop has read the first BIO to its end. Starting afresh finds the key
    // whether it stands before or after the certificates.
    bio.reset(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &PasswordCallback, const_cast<std::string*>(&password)));
    if (!key) {
      return Fail(Sprintf("client certificate file '%v': cannot read its private key: %v", path, OpenSSLReason()),
                  ErrorCode::Input);
    }
    if (certificates.empty()) {
      return Fail(Sprintf("client certificate file '%v' holds no certificate", path), ErrorCode::Input);
    }
  } else {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    std::unique_ptr<PKCS12, Pkcs12Deleter> p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) {
      return Fail(Sprintf("client certificate file '%v' is neither PEM nor PKCS#12: %v", path, OpenSSLReason()),
                  ErrorCode::Input);
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawChain = nullptr;
    // The first attempt uses the providers already loaded. Any failure, a wrong password included,
    // leads to one retry with the legacy provider, and the queue is cleared in between so that the
    // message describes the retry.
    int parsed = PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawChain);
    if (!parsed) {
      LoadLegacyProvider();
      ERR_clear_error();
      parsed = PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawChain);
    }
    if (!parsed) {
      return Fail(Sprintf("client certificate file '%v': cannot open the PKCS#12 data (wrong password?): %v", path,
                          OpenSSLReason()),
                  ErrorCode::Input);
    }
    key.reset(rawKey);
    // Takes ownership before the checks below, so the chain is freed on an early return as well.
    std::unique_ptr<STACK_OF(X509), CertStackDeleter> chain(rawChain);
    // The certificate that PKCS12_parse paired with the key goes first, followed by the rest of
    // the chain; sk_X509_shift hands over ownership of each one.
    if (rawCert) certificates.emplace_back(rawCert);
    while (chain && sk_X509_num(chain.get()) > 0) certificates.emplace_back(sk_X509_shift(chain.get()));
    if (!key) return Fail(Sprintf("client certificate file '%v' holds no private key", path), ErrorCode::Input);
    if (certificates.empty()) {
      return Fail(Sprintf("client certificate file '%v' holds no certificate", path), ErrorCode::Input);
    }
  }

  // The assertion is signed with RS256, which works with RSA keys only, so other keys are refused
  // at load time rather than at the first sign-in.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Fail(Sprintf("client certificate file '%v': the private key is not an RSA key", path), ErrorCode::Input);
  }
  auto result = std::shared_ptr<ClientCertificate>(new ClientCertificate());
  // The order in the file does not matter: the first certificate whose public key fits the private
  // key is kept, and the others are freed with the vector.
  for (auto& cert : certificates) {
    if (X509_check_private_key(cert.get(), key.get()) == 1) {
      result->certificate_ = std::move(cert);
      break;
    }
  }
  // Each certificate that did not match may have queued an error, which is expected and must not
  // show up later.
  ERR_clear_error();
  if (!result->certificate_) {
    return Fail(Sprintf("client certificate file '%v': no certificate matches the private key", path),
                ErrorCode::Input);
  }
  result->key_ = std::move(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(result->certificate_.get(), EVP_sha1(), digest, &length) != 1) {
    return Fail(Sprintf("client certificate file '%v': cannot compute its thumbprint: %v", path, OpenSSLReason()),
                ErrorCode::Input);
  }
  // The raw 20 digest bytes are encoded, not their hex form, as the x5t header expects.
  result->thumbprint_ = Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
  return result;
}

Result<std::string> ClientCertificate::SignAssertion(const std::string& audience, const std::string& clientID,
                                                     std::chrono::system_clock::time_point now) const {
  // JWT times are whole seconds since the epoch: with now at 1000.9 s, nbf and iat are 1000 and
  // exp is 1300.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", thumbprint_}};
  const nlohmann::json claims = {{"aud", audience}, {"iss", clientID},    {"sub", clientID}, {"jti", Uuid4()},
                                 {"nbf", seconds},  {"iat", seconds},     {"exp", seconds + 300}};
  // The signature covers exactly this text, so the same string is signed and returned; dumping the
  // JSON again would risk a mismatch.
  const std::string signingInput = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // The context belongs to this call, so concurrent calls share just the key. Passing a null
  // buffer asks for the largest signature length without signing.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                     signingInput.size()) != 1) {
    return Fail(Sprintf("cannot sign the client assertion: %v", OpenSSLReason()));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) != 1) {
    return Fail(Sprintf("cannot sign the client assertion: %v", OpenSSLReason()));
  }
  // The second call stores the length actually written, and the string is cut to it before
  // encoding.
  signature.resize(length);
  return signingInput + "." + Base64UrlEncode(signature);
}

}  // namespace azd::arm
