// Foundation stand-ins: URL parsing and file URLs, bundle resources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/Bundle.h"
#include "foundation/URL.h"

namespace {

using foundation::URL;

TEST(URL, TakesApartValidReferences) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
  };
  // Path escapes are decoded, user info and port are kept out of the host, and IPv6 brackets are
  // dropped. Without a "//" there is no host, so everything after "mailto:" is the path.
  const Case cases[] = {
      {"https://www.bilibili.com/a/b?q=1#top", "https", "www.bilibili.com", "/a/b"},
      {"file:///tmp/a%20b.jsbundle", "file", "", "/tmp/a b.jsbundle"},
      {"vesk://room/42", "vesk", "room", "/42"},
      {"https://user:pw@host.example:8080", "https", "host.example", ""},
      {"http://[::1]:80/x", "http", "::1", "/x"},
      {"relative/path?x", "", "", "relative/path"},
      {"mailto:someone@example.com", "mailto", "", "someone@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = URL::parse(c.text);
    ASSERT_TRUE(url);
    // The text comes back exactly as given, with escapes intact, even though path() decodes them.
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->path(), c.path);
  }
}

TEST(URL, RefusesTextThatIsNoURL) {
  // Escapes need two hex digits, so "%zz" and a cut-off "%4" are refused. Raw spaces, tabs, angle
  // brackets and non-ASCII letters must arrive already encoded.
  for (const char* text : {"", "has space", "bad%zz", "bad%4", "http://a b/", "中文", "tab\there", "<tag>"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

TEST(URL, FileURLsEncodeTheirPathAndGiveItBack) {
  URL url = URL::fileURL("/tmp/a b/ü?#%.js");
  // Slashes stay as separators, while ? # and % are escaped so that they cannot be read as a
  // query, a fragment or an escape. The ü becomes its two UTF-8 bytes, C3 BC.
  EXPECT_EQ(url.absoluteString(), "file:///tmp/a%20b/%C3%BC%3F%23%25.js");
  EXPECT_TRUE(url.isFileURL());
  EXPECT_EQ(url.path(), "/tmp/a b/ü?#%.js");
  // The scheme is compared without regard to case.
  EXPECT_TRUE(URL::parse("FILE:///x")->isFileURL());
  EXPECT_FALSE(URL::parse("https://x/")->isFileURL());
}

TEST(URL, RelativeFilePathsResolveAgainstTheWorkingDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(URL::fileURL("sub/a b.txt").path(), cwd + "/sub/a b.txt");
  EXPECT_EQ(URL::fileURL("/abs").path(), "/abs");
  // A trailing slash is dropped, except for the root, which would otherwise become empty.
  EXPECT_EQ(URL::fileURL("/dir/").path(), "/dir");
  EXPECT_EQ(URL::fileURL("/").path(), "/");
}

TEST(URL, TakesPathsApartAndPutsThemTogether) {
  struct Case {
    const char* text;
    std::vector<std::string> components;
    const char* last;
    const char* extension;
    const char* withoutLast;
    const char* withoutExtension;
  };
  // The leading slash is a component of its own. Only the last extension counts, so "b c.tar.gz"
  // gives "gz", and the dot that starts ".profile" does not begin one. Query and fragment survive
  // both deletions, and the dot in "q=1.5" is not taken for an extension.
  const Case cases[] = {
      {"file:///a/b%20c.tar.gz", {"/", "a", "b c.tar.gz"}, "b c.tar.gz", "gz", "file:///a/", "file:///a/b%20c.tar"},
      {"file:///a/dir/", {"/", "a", "dir"}, "dir", "", "file:///a/", "file:///a/dir/"},
      {"file:///a/.profile", {"/", "a", ".profile"}, ".profile", "", "file:///a/", "file:///a/.profile"},
      {"https://h/x.M4A?q=1.5#f", {"/", "x.M4A"}, "x.M4A", "M4A", "https://h/?q=1.5#f", "https://h/x?q=1.5#f"},
      {"file:///", {"/"}, "/", "", "file:///", "file:///"},
      {"https://h", {}, "", "", "https://h", "https://h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    URL url = *URL::parse(c.text);
    EXPECT_EQ(url.pathComponents(), c.components);
    EXPECT_EQ(url.lastPathComponent(), c.last);
    EXPECT_EQ(url.pathExtension(), c.extension);
    EXPECT_EQ(url.deletingLastPathComponent().absoluteString(), c.withoutLast);
    EXPECT_EQ(url.deletingPathExtension().absoluteString(), c.withoutExtension);
  }
  // The new part is encoded, so its # stays in the path, and the existing trailing slash is not
  // doubled.
  EXPECT_EQ(URL::parse("file:///a/")->appendingPathComponent("b c#.pag").absoluteString(), "file:///a/b%20c%23.pag");
  // A slash inside the appended text is kept as a separator, so one call can add several levels.
  EXPECT_EQ(URL::parse("file:///a")->appendingPathComponent("x/y").path(), "/a/x/y");
  EXPECT_EQ(URL::parse("https://h")->appendingPathComponent("p").absoluteString(), "https://h/p");
  // The component goes into the path, ahead of the query.
  EXPECT_EQ(URL::parse("https://h/a?q")->appendingPathComponent("p").absoluteString(), "https://h/a/p?q");
  EXPECT_EQ(URL::parse("file:///a/b.mov")->deletingPathExtension().appendingPathExtension("mp4").absoluteString(),
            "file:///a/b.mp4");
}

TEST(URL, StandardisesFilePathsOnTheTextAlone) {
  // A ".." at the root is dropped, doubled slashes merge and a trailing slash is kept. URLs that
  // are not file URLs come back unchanged, dots included.
  const std::pair<const char*, const char*> cases[] = {
      {"file:///a/./b/../c", "file:///a/c"},    {"file:///../../x", "file:///x"},
      {"file:///a//b/", "file:///a/b/"},        {"file:///a/b/..", "file:///a"},
      {"https://h/a/../b", "https://h/a/../b"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(URL::parse(text)->standardizedFileURL().absoluteString(), expected) << text;
  }
}

TEST(URL, PercentDecodingAnswersNoneForBrokenEscapes) {
  // "%FF" is a well-formed escape, but the byte is not valid UTF-8, so the result is none. One
  // broken escape fails the whole text; no partly decoded string is returned.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a%20b", "a b"},         {"%E6%8A%A5%E5%91%8A", "报告"}, {"plain", "plain"},
      {"a b%zz", std::nullopt}, {"tail%4", std::nullopt},       {"%", std::nullopt},
      {"%FF", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(foundation::removingPercentEncoding(text), expected) << text;
}

TEST(Bundle, FindsResourcesInsideItsFolderOnly) {
  auto folder = std::filesystem::temp_directory_path() / ("vesk-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "resources");
  std::ofstream(folder / "resources" / "main.jsbundle") << "1;";
  // This file really exists beside the bundle's folder, so the refusal of "../outside" below comes
  // from the containment rule and not from a missing file.
  std::ofstream(folder / "outside.jsbundle") << "2;";
  foundation::Bundle bundle(folder / "resources");
  // Name and extension are joined with a dot to find main.jsbundle.
  auto url = bundle.urlForResource("main", "jsbundle");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), (folder / "resources" / "main.jsbundle").string());
  EXPECT_FALSE(bundle.urlForResource("missing", "jsbundle"));
  EXPECT_FALSE(bundle.urlForResource("../outside", "jsbundle"));
  EXPECT_FALSE(bundle.urlForResource("..", ""));
  std::filesystem::remove_all(folder);
}

}  // namespace
