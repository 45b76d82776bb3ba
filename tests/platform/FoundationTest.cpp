// Foundation stand-ins: URL parsing and file URLs, bundle resources.
#include <gtest/gtest.h>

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
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->path(), c.path);
  }
}

TEST(URL, RefusesTextThatIsNoURL) {
  for (const char* text : {"", "has space", "bad%zz", "bad%4", "http://a b/", "中文", "tab\there", "<tag>"}) {
    EXPECT_FALSE(URL::parse(text)) << text;
  }
}

TEST(URL, FileURLsEncodeTheirPathAndGiveItBack) {
  URL url = URL::fileURL("/tmp/a b/ü?#%.js");
  EXPECT_EQ(url.absoluteString(), "file:///tmp/a%20b/%C3%BC%3F%23%25.js");
  EXPECT_TRUE(url.isFileURL());
  EXPECT_EQ(url.path(), "/tmp/a b/ü?#%.js");
  EXPECT_TRUE(URL::parse("FILE:///x")->isFileURL());
  EXPECT_FALSE(URL::parse("https://x/")->isFileURL());
}

TEST(Bundle, FindsResourcesInsideItsFolderOnly) {
  auto folder = std::filesystem::temp_directory_path() / ("vesk-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "resources");
  std::ofstream(folder / "resources" / "main.jsbundle") << "1;";
  std::ofstream(folder / "outside.jsbundle") << "2;";
  foundation::Bundle bundle(folder / "resources");
  auto url = bundle.urlForResource("main", "jsbundle");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), (folder / "resources" / "main.jsbundle").string());
  EXPECT_FALSE(bundle.urlForResource("missing", "jsbundle"));
  EXPECT_FALSE(bundle.urlForResource("../outside", "jsbundle"));
  EXPECT_FALSE(bundle.urlForResource("..", ""));
  std::filesystem::remove_all(folder);
}

}  // namespace
