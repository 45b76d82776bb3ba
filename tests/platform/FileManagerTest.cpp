// The file stand-ins on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "foundation/DataFile.h"
#include "foundation/FileHandle.h"
#include "foundation/FileManager.h"
#include "foundation/FoundationStandIn.h"

namespace {

namespace fs = std::filesystem;
using foundation::Data;
using foundation::FileManager;
using foundation::URL;

// Returns the raw bytes; a file that cannot be opened reads as empty, so check existence
// separately where that matters.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates an existing file. The temporary stream closes at the end of the statement, so the data
// is in the file on return. Parent folders must already exist.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// Sorted because directory iteration has no defined order. Hidden names are included, so a
// leftover temporary file would be noticed.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a fresh temporary folder that also holds the container root, so nothing touches
// the user's real folders. The relative names passed to url() and path() resolve inside it.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-files-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the folder's real name is known only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    foundation::standin::setContainerRoot((dir_ / "container").string());
  }
  void TearDown() override {
    foundation::standin::resetFiles();
    fs::remove_all(dir_);
  }
  URL url(const std::string& name) const { return URL::fileURL((dir_ / name).string()); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  FileManager& files = FileManager::defaultManager();
  fs::path dir_;
};

TEST_F(Files, ContainerFoldersLieUnderTheRootAndCanBeHidden) {
  using D = foundation::SearchPathDirectory;
  const auto user = foundation::SearchPathDomainMask::userDomainMask;
  const std::pair<D, const char*> folders[] = {
      {D::documentDirectory, "container/Documents"},
      {D::cachesDirectory, "container/Library/Caches"},
      {D::applicationSupportDirectory, "container/Library/Application Support"}};
  for (const auto& [directory, relative] : folders) {
    auto urls = files.urls(directory, user);
    ASSERT_EQ(urls.size(), 1u) << relative;
    EXPECT_EQ(urls[0].path(), path(relative));
    // Nothing in the test created these folders, so asking for the URL must have made them.
    EXPECT_TRUE(fs::is_directory(path(relative)));
  }
  EXPECT_EQ(files.temporaryDirectory().path(), path("container/tmp"));
  EXPECT_EQ(files.temporaryDirectory().appendingPathComponent("x").path(), path("container/tmp/x"));

  // A hidden folder gives an empty list instead of an error. The first setting hides only
  // application support, the second caches as well, and documents stay visible under both.
  foundation::standin::setHiddenFolders(foundation::standin::HiddenFolders::applicationSupport);
  EXPECT_TRUE(files.urls(D::applicationSupportDirectory, user).empty());
  EXPECT_EQ(files.urls(D::cachesDirectory, user).size(), 1u);
  foundation::standin::setHiddenFolders(foundation::standin::HiddenFolders::applicationSupportAndCaches);
  EXPECT_TRUE(files.urls(D::cachesDirectory, user).empty());
  EXPECT_EQ(files.urls(D::documentDirectory, user).size(), 1u);
}

TEST_F(Files, FailuresAreCocoaErrorsNamingTheFileAndTheReason) {
  writeFile(dir_ / "file", "x");
  fs::create_directory(dir_ / "folder");
  writeFile(dir_ / "big", std::string(100, 'b'));
  struct Case {
    const char* what;
    foundation::Result<void> result;
    std::int64_t code;
    std::string path;
    int reason;
  };
  // Building this array performs the operations, in row order; the loop below only inspects the
  // stored results. The codes follow the cause: ENOTDIR gives 512, EEXIST 516 and ENOENT 4.
  const Case cases[] = {
      {"a file where a folder should be", files.createDirectory(url("file/sub/deeper"), true), 512,
       path("file/sub/deeper"), ENOTDIR},
      {"a folder that exists, without intermediates", files.createDirectory(url("folder"), false), 516, path("folder"),
       EEXIST},
      {"removing nothing", files.removeItem(url("missing")), 4, path("missing"), ENOENT},
      {"a date on nothing", files.setModificationDate(path("missing"), {}), 4, path("missing"), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().domain, "NSCocoaErrorDomain");
    EXPECT_EQ(c.result.error().code, c.code);
    // The description must carry both the full path and the system's text for the errno value.
    EXPECT_NE(c.result.error().description.find(c.path), std::string::npos) << c.result.error().description;
    EXPECT_NE(c.result.error().description.find(std::strerror(c.reason)), std::string::npos)
        << c.result.error().description;
  }
  EXPECT_EQ(foundation::dataContentsOf(url("missing"), 1024).error().code, 4);
  // The size limit is inclusive: a 100-byte file fails at 99 and loads at 100.
  EXPECT_EQ(foundation::dataContentsOf(url("big"), 99).error().code, foundation::NSFileReadTooLargeError);
  auto within = foundation::dataContentsOf(url("big"), 100);
  ASSERT_TRUE(within);
  EXPECT_EQ(within.value().size(), 100u);
  // With intermediates allowed, an existing folder counts as success, whereas the same call
  // without them gave 516 above.
  EXPECT_TRUE(files.createDirectory(url("folder"), true));
  EXPECT_TRUE(files.createDirectory(url("new/a/b"), true));
  EXPECT_TRUE(fs::is_directory(dir_ / "new/a/b"));
}

TEST_F(Files, MoveAndCopyRefuseAnExistingDestination) {
  writeFile(dir_ / "source", "new");
  writeFile(dir_ / "existing", "old");
  // Both calls run while the list is built, before the first check, so the copy meets whatever the
  // refused move left behind.
  for (auto result : {files.moveItem(url("source"), url("existing")), files.copyItem(url("source"), url("existing"))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 516);
  }
  // A refusal must leave both sides as they were; a plain rename would have overwritten the
  // destination.
  EXPECT_EQ(readFile(dir_ / "source"), "new");
  EXPECT_EQ(readFile(dir_ / "existing"), "old");

  ASSERT_TRUE(files.moveItem(url("source"), url("moved")));
  EXPECT_FALSE(fs::exists(dir_ / "source"));
  EXPECT_EQ(readFile(dir_ / "moved"), "new");
}

TEST_F(Files, CopiesTakeFoldersWholeAndAFailedCopyLeavesNothing) {
  fs::create_directories(dir_ / "tree/inner");
  writeFile(dir_ / "tree/inner/a.txt", std::string(200000, 'a'));
  writeFile(dir_ / "tree/.hidden", "h");
  // The target text is relative to the link's own folder, so it also resolves inside a copied
  // tree.
  fs::create_symlink("inner/a.txt", dir_ / "tree/link");
  ASSERT_TRUE(files.copyItem(url("tree"), url("copy")));
  EXPECT_EQ(readFile(dir_ / "copy/inner/a.txt"), readFile(dir_ / "tree/inner/a.txt"));
  EXPECT_EQ(readFile(dir_ / "copy/.hidden"), "h");
  // The link is copied as a link with its text unchanged, not replaced by the file it points to.
  EXPECT_EQ(fs::read_symlink(dir_ / "copy/link"), "inner/a.txt");

  // Arms one failure for the next copy. The third copy succeeds without a reset, which shows that
  // the failure is used up.
  foundation::standin::failNextCopyAfter(70000);
  auto failed = files.copyItem(url("tree"), url("second"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 640);
  // Whatever was written before the failure has been removed, so callers never find a partial tree
  // at the destination.
  EXPECT_FALSE(fs::exists(dir_ / "second"));
  EXPECT_EQ(readFile(dir_ / "tree/inner/a.txt").size(), 200000u);
  EXPECT_TRUE(files.copyItem(url("tree"), url("third"))) << "the control fails one copy only";
}

TEST_F(Files, AMoveToAnotherFileSystemCopiesThenRemoves) {
  struct stat here {
  }, shm{};
  // A rename cannot cross devices, so the test needs two different device numbers. It is skipped
  // where /dev/shm is absent or shares the temporary folder's device.
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  fs::create_directories(dir_ / "tree/inner");
  writeFile(dir_ / "tree/inner/a", "payload");
  // The process id keeps runs at the same time from using the same target.
  const std::string target = "/dev/shm/vesk-files-move-" + std::to_string(::getpid());
  ASSERT_TRUE(files.moveItem(url("tree"), URL::fileURL(target)));
  EXPECT_EQ(readFile(target + "/inner/a"), "payload");
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  // The target lies outside the fixture's folder, so TearDown would not remove it.
  fs::remove_all(target);
}

TEST_F(Files, RemovalIsRecursiveAndFoldersExist) {
  fs::create_directories(dir_ / "tree/a/b");
  writeFile(dir_ / "tree/a/b/f", "x");
  // The link dangles until the next line writes its target, which symlinks allow.
  fs::create_symlink(dir_ / "outside", dir_ / "tree/link");
  writeFile(dir_ / "outside", "kept");
  bool isDirectory = false;
  EXPECT_TRUE(files.fileExists(path("tree"), &isDirectory));
  EXPECT_TRUE(isDirectory);
  ASSERT_TRUE(files.removeItem(url("tree")));
  EXPECT_FALSE(files.fileExists(path("tree")));
  // Removal that followed the link would have deleted this file.
  EXPECT_EQ(readFile(dir_ / "outside"), "kept") << "a link's target is not removed";
}

TEST_F(Files, ListingSkipsHiddenFilesAndAnswersTheAskedFlags) {
  fs::create_directory(dir_ / "list");
  writeFile(dir_ / "list/file.jpg", "12345");
  writeFile(dir_ / "list/.hidden.jpg", "h");
  fs::create_directory(dir_ / "list/folder");
  fs::create_symlink("file.jpg", dir_ / "list/link.jpg");
  // A whole number of seconds, so the date can be compared for exact equality after a round trip
  // through the file system.
  const auto date = foundation::Date(std::chrono::seconds(1700000000));
  ASSERT_TRUE(files.setModificationDate(path("list/file.jpg"), date));

  auto listing = files.contentsOfDirectory(url("list"));
  ASSERT_TRUE(listing);
  std::map<std::string, foundation::URLResourceValues> found;
  using Key = foundation::URLResourceKey;
  for (const URL& entry : listing.value()) {
    auto values = files.resourceValues(entry, {Key::isRegularFile, Key::contentModificationDate});
    ASSERT_TRUE(values);
    EXPECT_FALSE(values.value().fileSize) << "not asked for";
    // Keyed by the name after the last slash, since the listing's order is not relied on.
    found[entry.path().substr(entry.path().rfind('/') + 1)] = values.value();
  }
  // file.jpg, folder and link.jpg; .hidden.jpg is left out.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_TRUE(*found["file.jpg"].isRegularFile);
  EXPECT_EQ(*found["file.jpg"].contentModificationDate, date);
  EXPECT_FALSE(*found["folder"].isRegularFile);
  EXPECT_TRUE(*found["link.jpg"].isRegularFile) << "resource values follow links";

  auto link = files.attributesOfItem(path("list/link.jpg"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link.value().type, foundation::FileType::symbolicLink) << "attributes do not follow links";
  auto file = files.attributesOfItem(path("list/file.jpg"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file.value().size, 5u);
  EXPECT_EQ(file.value().modificationDate, date);
  struct stat info {};
  ASSERT_EQ(::stat(path("list/file.jpg").c_str(), &info), 0);
  // Device and inode number together identify a file, so both are compared with what stat reports.
  EXPECT_EQ(file.value().systemNumber, info.st_dev);
  EXPECT_EQ(file.value().systemFileNumber, info.st_ino);
  const std::set<Key> identity{Key::fileResourceIdentifier};
  // Resource values follow the link, so the link and its target share one identity, while the
  // folder has another.
  EXPECT_EQ(files.resourceValues(url("list/link.jpg"), identity).value().fileResourceIdentifier,
            (foundation::FileIdentity{file.value().systemNumber, file.value().systemFileNumber}))
      << "the link reaches the file";
  EXPECT_NE(files.resourceValues(url("list/folder"), identity).value().fileResourceIdentifier,
            files.resourceValues(url("list/file.jpg"), identity).value().fileResourceIdentifier);
  EXPECT_FALSE(files.contentsOfDirectory(url("list/file.jpg")));

  ASSERT_TRUE(files.setExcludedFromBackup(url("list/folder"), true));
  EXPECT_TRUE(foundation::standin::isExcludedFromBackup(path("list/folder")));
}

TEST_F(Files, AtomicWritesReplaceWholeAndLeaveNoTemporaryFile) {
  fs::create_directory(dir_ / "w");
  writeFile(dir_ / "w/target", "old content");
  ASSERT_TRUE(foundation::writeData(bytes("new"), url("w/target"), foundation::DataWriting::atomic));
  EXPECT_EQ(readFile(dir_ / "w/target"), "new");
  // The exact listing is the check: a temporary file left in the folder would appear as a second
  // name.
  EXPECT_EQ(namesIn(dir_ / "w"), std::vector<std::string>{"target"});

  // A folder in the way: the rename fails after the data was written.
  fs::create_directories(dir_ / "w/busy/inside");
  // A file cannot be renamed over a folder that has content, so the write must fail and clean up
  // its temporary file.
  EXPECT_FALSE(foundation::writeData(bytes("x"), url("w/busy"), foundation::DataWriting::atomic));
  EXPECT_EQ((std::vector<std::string>{"busy", "target"}), namesIn(dir_ / "w"));
}

TEST_F(Files, AFailedAtomicWriteKeepsTheOldContent) {
  fs::create_directory(dir_ / "w");
  writeFile(dir_ / "w/target", "old content");
  // A file-size limit makes the write itself fail (root ignores permissions).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
  // returns an error instead.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as saved, so the old value can be
  // restored without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 10000 bytes against a limit of 4096, so the write breaks off partway.
  auto result = foundation::writeData(Data(10000, 'n'), url("w/target"), foundation::DataWriting::atomic);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and signal handler are restored before any assertion, because a failed ASSERT returns at
  // once and would leave both in force for later tests.
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 512);
  EXPECT_EQ(readFile(dir_ / "w/target"), "old content");
  EXPECT_EQ(namesIn(dir_ / "w"), std::vector<std::string>{"target"});
}

TEST_F(Files, ReplaceItemPutsTheReplacementInPlace) {
  writeFile(dir_ / "original", "old");
  writeFile(dir_ / "replacement", "new");
  // Taken before the swap; finding the same inode at the original path afterwards shows that the
  // replacement file itself was moved there, not its bytes copied.
  const auto inode = files.attributesOfItem(path("replacement")).value().systemFileNumber;
  auto replaced = files.replaceItemAt(url("original"), url("replacement"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced.value().path(), path("original"));
  EXPECT_EQ(readFile(dir_ / "original"), "new");
  EXPECT_EQ(files.attributesOfItem(path("original")).value().systemFileNumber, inode);
  EXPECT_FALSE(fs::exists(dir_ / "replacement"));
  // The original must exist: replacing a missing file fails with 4 instead of acting as a move.
  EXPECT_EQ(files.replaceItemAt(url("missing"), url("original")).error().code, 4);
}

TEST_F(Files, HandlesAndCreatedFilesWriteWhole) {
  ASSERT_TRUE(files.createFile(path("f"), {}));
  // Missing parent folders are not created.
  EXPECT_FALSE(files.createFile(path("no/such/f"), {}));
  auto handle = foundation::FileHandle::forWritingAtPath(path("f"));
  ASSERT_TRUE(handle);
  const Data chunk(300000, 'z');
  ASSERT_TRUE(handle->write(chunk));
  // The second write continues where the first ended, giving 300000 + 3 bytes.
  ASSERT_TRUE(handle->write(bytes("end")));
  ASSERT_TRUE(handle->close());
  EXPECT_EQ(fs::file_size(dir_ / "f"), 300003u);
  // Opening for writing does not create the file.
  EXPECT_FALSE(foundation::FileHandle::forWritingAtPath(path("missing")));
}

}  // namespace
