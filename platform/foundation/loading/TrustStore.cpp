/*
 * Keeps a process-wide list of PEM texts under one mutex and parses them anew for each SSL
 * context.
 */
#include "foundation/loading/TrustStore.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace foundation::loading {
namespace {

// Never deleted, so threads still running during process exit can lock it.
std::mutex& trustMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::vector<std::string>& trusted() {
  static auto* list = new std::vector<std::string>();
  return *list;
}

}  // namespace

void addTrustedAuthority(const std::string& certificatePem) {
  std::lock_guard lock(trustMutex());
  trusted().push_back(certificatePem);
}

void clearTrustedAuthorities() {
  std::lock_guard lock(trustMutex());
  trusted().clear();
}

std::vector<std::string> trustedAuthorities() {
  std::lock_guard lock(trustMutex());
  return trusted();
}

int addAuthoritiesToContext(void* sslContext) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  // Iterates over a copy, so the mutex is not held while certificates are parsed.
  for (const auto& pem : trustedAuthorities()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Text that does not parse as a certificate is skipped, and the rest are still added.
    if (certificate) {
      X509_STORE_add_cert(store, certificate);
      // The store holds its own reference, so this one must be dropped.
      X509_free(certificate);
    }
    BIO_free(bio);
  }
  return 0;
}

}  // namespace foundation::loading
