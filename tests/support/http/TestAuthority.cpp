/*
 * Builds a self-signed P-256 root in memory and signs server certificates with it through OpenSSL.
 * The root is kept as PEM text, and each issue parses it into OpenSSL objects of its own, so
 * concurrent calls share no handles and need no lock. Root and server certificates start from the
 * same skeleton, then receive their issuer, their extensions and, last, the signature. A failed
 * key, parse, extension or signing step throws std::runtime_error.
 */
#include "http/TestAuthority.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace vesk::httptest {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("test authority: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  require(key != nullptr, "key");
  return key;
}

std::string pemOf(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied out before the BIO is
  // freed on return.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher writes the key unencrypted, which lets keyOf read it back without a
  // passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Certificate certificateOf(const std::string& pem) {
  // The BIO reads the string in place without copying it, so the string has to outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  require(certificate != nullptr, "certificate");
  return certificate;
}

Key keyOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  require(key != nullptr, "key");
  return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context supplies the certificates that computed values draw on: "hash" uses the subject's
  // public key, "keyid" the issuer's key identifier. The public key must therefore be set before
  // such an extension is added. The root passes itself as both.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  // OpenSSL adds a copy at the end of the list, so the local extension still has to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Serial numbers differ within the process, so no two issued certificates clash.
long nextSerial() {
  // The root is built first and takes 1, so issued certificates count from 2. Atomic because issue
  // may run on several threads at once.
  static std::atomic<long> serial{1};
  return serial++;
}

Certificate newCertificate(const std::string& commonName, EVP_PKEY* key) {
  Certificate certificate(X509_new(), X509_free);
  // Version numbers are stored from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), nextSerial());
  // Starting an hour in the past keeps a slightly slow clock from seeing the certificate as not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_pubkey(certificate.get(), key);
  return certificate;
}

bool isIpv4(const std::string& name) {
  in_addr address{};
  return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

}  // namespace

const TestAuthority& TestAuthority::shared() {
  // C++ runs this initialiser once even when several threads arrive together, so they all get the
  // same root.
  static const TestAuthority* authority = new TestAuthority();  // lives for the process
  return *authority;
}

TestAuthority::TestAuthority() {
  Key key = newKey();
  Certificate certificate = newCertificate("Loopback Test Authority", key.get());
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates refer to this identifier through "keyid:always"; without it that extension
  // could not be built.
  addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  // The signature covers the issuer and all extensions, so nothing may change in the certificate
  // after this.
  require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");
  certificatePem_ = pemOf(certificate.get());
  privateKeyPem_ = pemOf(key.get());
}

TlsIdentity TestAuthority::issue(const std::vector<std::string>& names) const {
  Certificate authority = certificateOf(certificatePem_);
  Key authorityKey = keyOf(privateKeyPem_);
  Key key = newKey();
  // The first name doubles as the common name; an empty list gives "server" and no alternative
  // names.
  Certificate certificate = newCertificate(names.empty() ? "server" : names.front(), key.get());
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority.get()));
  std::string alternatives;
  for (const auto& name : names) {
    if (!alternatives.empty()) alternatives += ",";
    alternatives += (isIpv4(name) ? "IP:" : "DNS:") + name;
  }
  addExtension(certificate.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(certificate.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  if (!alternatives.empty()) addExtension(certificate.get(), authority.get(), NID_subject_alt_name, alternatives);
  require(X509_sign(certificate.get(), authorityKey.get(), EVP_sha256()) > 0, "sign");
  return {pemOf(certificate.get()), pemOf(key.get())};
}

}  // namespace vesk::httptest
