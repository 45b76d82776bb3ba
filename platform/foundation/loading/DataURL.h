// `data:` URLs: "data:[type][;base64],payload", percent-decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::loading {

struct DataURLContent {
  std::string mimeType;  // "text/plain" when none is given
  std::vector<std::uint8_t> bytes;
};

// None when the text is not a well-formed `data:` URL.
std::optional<DataURLContent> decodeDataURL(std::string_view text);

}  // namespace foundation::loading
