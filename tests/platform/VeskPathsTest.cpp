// The containment check on a real folder tree with links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "VeskPaths.h"

namespace {

namespace fs = std::filesystem;

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "vesk-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The system's temporary folder may itself lie behind a link; the resolved root lets expected
    // paths be compared as plain strings.
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "box/sub");
    // Shares its first letters with "box", so a check by string prefix would wrongly take it as
    // inside.
    fs::create_directories(root_ / "boxer");
    // One link leads out to the root, one stays within box, one has a missing target, one points
    // to itself, and alias is a second name for box.
    fs::create_symlink(root_, root_ / "box/out");
    fs::create_symlink("sub", root_ / "box/in");
    fs::create_symlink(root_ / "elsewhere/new", root_ / "box/dangling");
    fs::create_symlink("loop", root_ / "box/loop");
    fs::create_symlink(root_ / "box", root_ / "alias");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
};

TEST_F(Paths, ALinkOrDotsCannotLeadOutOfTheFolder) {
  // What counts is where the path ends up: box/out/box/x leaves through the link and comes back
  // into box, so it is inside. The folder is not inside itself.
  const std::pair<const char*, bool> cases[] = {
      {"box/new.mp4", true},
      {"box/sub/../file", true},
      {"box/./sub/deeper/still", true},
      {"box/in/f", true},
      {"box", false},
      {"box/", false},
      {"box/sub/../..", false},
      {"box/../boxer/x", false},
      {"boxer/x", false},
      {"box/out/boxer/x", false},
      {"box/out/box/x", true},
      {"box/dangling", false},
      {"box/missing/../../boxer", false},
      {"box/loop", false},
  };
  for (const auto& [relative, inside] : cases) {
    EXPECT_EQ(vesk::paths::isInside(at(relative), at("box")), inside) << relative;
  }
}

TEST_F(Paths, TheFolderAndRelativePathsAreResolvedToo) {
  EXPECT_TRUE(vesk::paths::isInside(at("box/f"), at("alias")));
  EXPECT_TRUE(vesk::paths::isInside(at("alias/f"), at("box")));
  EXPECT_EQ(vesk::paths::resolve(at("box/dangling/x")), at("elsewhere/new/x"));
  // The current folder belongs to the whole process, so it is put back before TearDown deletes the
  // tree. EXPECT checks, unlike ASSERT, let a failing test still reach that line.
  const fs::path saved = fs::current_path();
  fs::current_path(root_ / "box/sub");
  EXPECT_TRUE(vesk::paths::isInside("f", at("box")));
  EXPECT_FALSE(vesk::paths::isInside("../../boxer/f", at("box")));
  fs::current_path(saved);
}

}  // namespace
