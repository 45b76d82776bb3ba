// Stand-in for Foundation's URL: an absolute or relative reference in its
// text form, taken apart into scheme, host and path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

class URL {
 public:
  // Answers nothing for text that is not a URL reference: empty text,
  // characters a URL may not hold, or a broken percent escape.
  static std::optional<URL> parse(std::string_view text);
  // The file URL of a path, percent-encoded where needed; a relative path is
  // taken against the working directory. The path is not standardised.
  static URL fileURL(std::string_view path);

  const std::string& absoluteString() const { return text_; }
  // As written; empty when the text has none.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // Percent escapes decoded, without a trailing "/" (but "/" itself).
  std::string path() const;
  bool isFileURL() const;

  // Path components, decoded: "/" first for an absolute path, then the
  // non-empty parts ("/a/b/" gives "/", "a", "b").
  std::vector<std::string> pathComponents() const;
  // The last component ("/" for the root, empty for no path).
  std::string lastPathComponent() const;
  // The text after the last "." of the last component; empty when it has none
  // or only a leading one (".profile").
  std::string pathExtension() const;

  // The component is percent-encoded; a "/" in it separates components.
  URL appendingPathComponent(std::string_view component) const;
  URL appendingPathExtension(std::string_view extension) const;
  // Up to and with the "/" before the last component.
  URL deletingLastPathComponent() const;
  URL deletingPathExtension() const;
  // A file URL with "." and ".." resolved on the text alone (no links are
  // followed; ".." at the root stays at the root). Other URLs are unchanged.
  URL standardizedFileURL() const;

  bool operator==(const URL& other) const { return text_ == other.text_; }

 private:
  URL() = default;
  // The same URL with another percent-encoded path.
  URL withEncodedPath(std::string_view encodedPath) const;

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string encodedPath_;
  std::size_t pathStart_ = 0;
  bool hasAuthority_ = false;
};

// Percent escapes decoded; none for a broken escape or when the bytes are not
// UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);

}  // namespace foundation
