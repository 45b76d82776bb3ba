// Private: UTF-8 to ICU's UTF-16 and back; ill-formed input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace foundation::utf16 {

std::u16string fromUtf8(std::string_view text);
std::string toUtf8(std::u16string_view units);
bool isWellFormedUtf8(std::string_view text);

}  // namespace foundation::utf16
