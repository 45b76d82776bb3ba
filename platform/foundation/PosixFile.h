// Private helpers of the file stand-ins: whole writes and reads on
// descriptors, and Foundation's errors from errno.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace foundation::posix {

enum class Access { reading, writing };

// The NSCocoaErrorDomain error for errno `err` while doing `action` to `path`.
Error fileError(int err, std::string_view action, const std::string& path, Access access);

// Writes everything, going on after short writes and interruptions; answers
// 0 or the errno of the failure.
int writeAll(int fd, const void* data, std::size_t size);

// One read, repeated while interrupted; answers the count or -1 with errno.
long readSome(int fd, void* buffer, std::size_t size);

// close(2), whose interruption is not retried (the descriptor is gone then).
int closeFile(int fd);

}  // namespace foundation::posix
