// The authorities trusted beside the system's, for tests' loopback servers.
#pragma once

#include <string>
#include <vector>

namespace foundation::loading {

void addTrustedAuthority(const std::string& certificatePem);
void clearTrustedAuthorities();
std::vector<std::string> trustedAuthorities();

// libcurl's SSL context hook (an OpenSSL SSL_CTX): adds the authorities to
// the context's store, keeping the system's.
int addAuthoritiesToContext(void* sslContext);

}  // namespace foundation::loading
