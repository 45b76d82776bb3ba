// Which request header fields may be sent, and loopback hosts.
#pragma once

#include <string_view>

namespace foundation::loading {

// A name that is an HTTP token and a value without CR, LF or NUL.
bool isSendableHeader(std::string_view name, std::string_view value);

// localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

}  // namespace foundation::loading
