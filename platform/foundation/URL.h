// Stand-in for Foundation's URL: an absolute or relative reference in its
// text form, taken apart into scheme, host and path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class URL {
 public:
  // Answers nothing for text that is not a URL reference: empty text,
  // characters a URL may not hold, or a broken percent escape.
  static std::optional<URL> parse(std::string_view text);
  // The file URL of an absolute path, percent-encoded where needed.
  static URL fileURL(std::string_view absolutePath);

  const std::string& absoluteString() const { return text_; }
  // As written; empty when the text has none.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // Percent escapes decoded.
  std::string path() const;
  bool isFileURL() const;

  bool operator==(const URL& other) const { return text_ == other.text_; }

 private:
  URL() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string encodedPath_;
};

}  // namespace foundation
