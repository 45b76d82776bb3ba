// A certificate authority made once per test process with OpenSSL, and the
// server certificates it issues. Clients trust it only through their own
// trust control; nothing here turns a check off.
#pragma once

#include <string>
#include <vector>

namespace vesk::httptest {

struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

class TestAuthority {
 public:
  // The process's authority, made on first use.
  static const TestAuthority& shared();

  const std::string& certificatePem() const { return certificatePem_; }
  // A server certificate naming exactly `names` (host names or IPv4
  // literals), valid for a day.
  TlsIdentity issue(const std::vector<std::string>& names) const;

 private:
  TestAuthority();
  std::string certificatePem_;
  std::string privateKeyPem_;
};

}  // namespace vesk::httptest
