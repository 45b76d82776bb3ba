// Foundation's NSCocoaErrorDomain and the codes the stand-ins answer in it.
#pragma once

#include <cstdint>

namespace foundation {

// A code has meaning only together with its domain, so compare both. The numbers are Foundation's
// own and must keep their values.
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t NSFileNoSuchFileError = 4;
inline constexpr std::int64_t NSFileReadUnknownError = 256;
inline constexpr std::int64_t NSFileReadUnsupportedSchemeError = 262;
// dataContentsOf answers this once the bytes read pass the caller's limit; a file of exactly that
// size is still read.
inline constexpr std::int64_t NSFileReadTooLargeError = 263;
inline constexpr std::int64_t NSFileWriteUnknownError = 512;
inline constexpr std::int64_t NSFileWriteNoPermissionError = 513;
inline constexpr std::int64_t NSFileWriteInvalidFileNameError = 514;
inline constexpr std::int64_t NSFileWriteFileExistsError = 516;
inline constexpr std::int64_t NSFileWriteOutOfSpaceError = 640;
inline constexpr std::int64_t NSFormattingError = 2048;

}  // namespace foundation
