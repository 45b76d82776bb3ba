# cmake -DINPUT=prelude.js -DOUTPUT=JsPrelude.cpp -P EmbedPrelude.cmake
# The prelude's bytes as a C++ array, so it stays a JavaScript file.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}.part "// Made from ${INPUT} at build time.
#include \"jshost/JsPrelude.h\"

namespace jshost::detail {
namespace {
constexpr unsigned char kPrelude[] = {${bytes}};
}  // namespace

std::string_view jsPreludeSource() { return {reinterpret_cast<const char*>(kPrelude), sizeof kPrelude}; }

}  // namespace jshost::detail
")
file(RENAME ${OUTPUT}.part ${OUTPUT})
