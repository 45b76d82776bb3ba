// "PublicDownloads" through the host, over real files in a container of the
// test's own, with a window to present from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "BridgeHarness.h"
#include "TempFolder.h"
#include "foundation/FoundationStandIn.h"
#include "foundation/URL.h"
#include "quicklook/QuickLookStandIn.h"
#include "uikit/UIActivityViewController.h"
#include "uikit/UIApplication.h"
#include "uikit/UIKitStandIn.h"

namespace {

namespace fs = std::filesystem;
using jshost::PromiseOutcome;
using vesk::testing::BridgeHarness;
using vesk::testing::TempFolder;

// Bytes are read unchanged, and a file that can't be opened gives an empty string, so comparing
// with non-empty text also proves that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Missing parents are made first, so tests can name nested paths directly. The unnamed stream is
// destroyed at the end of its statement, so the bytes are flushed before the caller goes on.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Expected answers go through the URL class, so spaces, percent signs and Chinese names are
// escaped by its rules and not spelt by hand in each table.
std::string fileUrl(const fs::path& path) { return foundation::URL::fileURL(path.string()).absoluteString(); }

// Iteration order is unspecified, hence the sort. Hidden entries are listed too, so a leftover
// temporary file shows up in the comparisons; subfolders appear by name and aren't entered.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Fixture that gives each test its own container and, beside it, an "outside" folder for sources
// and for files that must survive. The calls go through the bridge by module and method name, and
// the results are checked both in the promise and on disk.
class PublicDownloads : public ::testing::Test {
 protected:
  // The container root is set before the host is built, so the module can't start with another
  // root. Downloads exists from the beginning; tests that need it absent or replaced do that
  // themselves.
  void SetUp() override {
    foundation::standin::setContainerRoot(container().string());
    fs::create_directories(downloads());
    fs::create_directories(outside());
    host_ = std::make_unique<BridgeHarness>();
  }

  void TearDown() override {
    host_.reset();
    uikit::UIApplication::shared().connectedScenes().clear();
    uikit::standin::reset();
    quicklook::standin::reset();
    foundation::standin::resetFiles();
  }

  fs::path container() const { return temp_.path() / "container"; }
  fs::path documents() const { return container() / "Documents"; }
  fs::path downloads() const { return documents() / "Downloads"; }
  // A sibling of the container: from Downloads, three ".." steps pass Documents and the container
  // and arrive at the folder that holds this one.
  fs::path outside() const { return temp_.path() / "outside"; }

  PromiseOutcome save(const std::string& localUri, const std::string& displayName) {
    return host_->await("PublicDownloads", "saveToDownloads", {localUri, displayName, "application/octet-stream"});
  }
  // Hands back the pending promise, not its outcome, because a test may need to look at the screen
  // while the call is still unsettled. Callers pass it to await themselves.
  std::shared_ptr<vesk::testing::PendingPromise> open(const std::string& uri) {
    return host_->call("PublicDownloads", "openPublicDownload", {uri, "application/pdf"});
  }
  PromiseOutcome remove(const std::string& uri) {
    return host_->await("PublicDownloads", "deletePublicDownload", {uri});
  }

  // A key window whose root presents `presented` when given.
  std::shared_ptr<uikit::UIViewController> showWindow(bool withRoot = true) {
    // The scene holds the window and the shared application holds the scene, so both outlive this
    // function. Without a root the window is still made key and visible, and the result is null.
    auto scene = std::make_shared<uikit::UIWindowScene>();
    auto window = std::make_shared<uikit::UIWindow>(uikit::CGRect{0, 0, 390, 844});
    std::shared_ptr<uikit::UIViewController> root;
    if (withRoot) {
      root = std::make_shared<uikit::UIViewController>();
      root->view()->setFrame({0, 0, 390, 844});
      window->setRootViewController(root);
    }
    window->makeKeyAndVisible();
    scene->windows.push_back(window);
    uikit::UIApplication::shared().connectedScenes().push_back(scene);
    return root;
  }

  // A rejection prints its code and message here, so a failing row explains itself. The checks
  // don't abort, which lets the table loops go on to their next case.
  static void expectResolved(const PromiseOutcome& outcome, const jshost::Value& value) {
    EXPECT_TRUE(outcome.resolved) << outcome.code << " " << outcome.message;
    EXPECT_EQ(outcome.value, value) << outcome.value.toJson();
  }
  static void expectRejected(const PromiseOutcome& outcome, const std::string& code, const std::string& message) {
    EXPECT_FALSE(outcome.resolved) << outcome.value.toJson();
    EXPECT_EQ(outcome.code, code);
    EXPECT_EQ(outcome.message, message);
  }

  // Declared before host_, so the folder object outlives the host when members are destroyed in
  // reverse order.
  TempFolder temp_;
  std::unique_ptr<BridgeHarness> host_;
};

// Saving answers the destination, so each spelling shows how it resolved.
TEST_F(PublicDownloads, ResolvesPathsAndRepairsOldContainers) {
  // Three spellings to tell apart: a space, which a URL writes as %20; "%zz", which is no valid
  // escape; and a plain name.
  writeFile(outside() / "a b.txt", "spaced");
  writeFile(outside() / "a b%zz", "undecodable");
  writeFile(outside() / "plain.txt", "plain");
  writeFile(downloads() / "kept.pdf", "kept");
  // Only the current Downloads holds kept.pdf, so a path under this prefix can succeed only if the
  // part after Documents/Downloads/ is looked up in the present container.
  const std::string oldDownloads = "/var/mobile/Containers/Data/Application/OLD-UUID/Documents/Downloads/";
  struct Case {
    std::string input;
    std::string savedAs;  // empty: rejected
  };
  // Row by row: %20 is decoded; a URL that can't be decoded is taken literally; surrounding blanks
  // and the newline are trimmed; an old container path is repaired with or without the scheme. The
  // lower-case "documents/downloads" isn't repaired, so matching respects case, and a blank or
  // absent source is rejected.
  const Case cases[] = {
      {"file://" + (outside() / "a%20b.txt").string(), "a b.txt"},
      {"file://" + (outside() / "a b%zz").string(), "a b%zz"},
      {"  " + (outside() / "plain.txt").string() + "\n", "plain.txt"},
      {"file://" + oldDownloads + "kept.pdf", "kept.pdf"},
      {oldDownloads + "kept.pdf", "kept.pdf"},
      {"file:///var/mobile/OLD/documents/downloads/kept.pdf", ""},
      {(outside() / "missing.txt").string(), ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // With an empty display name the saved name comes from the resolved source, so the answer
    // reveals which file was found.
    auto outcome = save(c.input, "");
    if (c.savedAs.empty()) {
      expectRejected(outcome, "E_NOT_FOUND", "本地文件不存在");
    } else {
      expectResolved(outcome, fileUrl(downloads() / c.savedAs));
    }
  }
  EXPECT_EQ(readFile(downloads() / "a b%zz"), "undecodable");
  // The repaired path opens too; a ".." name, which would reach Documents, is not repaired.
  auto root = showWindow();
  auto opened = host_->await(open("file://" + oldDownloads + "kept.pdf"));
  ASSERT_TRUE(opened);
  expectResolved(*opened, true);
  auto dots = host_->await(open(oldDownloads + ".."));
  ASSERT_TRUE(dots);
  expectRejected(*dots, "E_NOT_FOUND", "文件不存在或已被移除");
}

// Characters that don't belong in a file name become underscores, and a name with nothing usable
// in it gives way to the source's own name.
TEST_F(PublicDownloads, SavesUnderTheSanitisedName) {
  // The length is given because the literal begins with a zero byte, at which a plain C string
  // would end. Three raw bytes and the eight of " payload" make 11.
  writeFile(outside() / "source.bin", std::string("\x00\x01\xff payload", 11));
  struct Case {
    std::string displayName;
    std::string savedAs;
  };
  // Replacement is one for one: the nine characters of the second row give nine underscores, and
  // the embedded zero byte in "nul\0.txt" gives one. Empty, blank, "." and ".." fall back to
  // source.bin, while blanks around a real name are trimmed and those inside it stay.
  const Case cases[] = {
      {"a/b:c.pdf", "a_b_c.pdf"},
      {R"(/\:*?"<>|)", "_________"},
      {std::string("nul\0.txt", 8), "nul_.txt"},
      {"", "source.bin"},
      {"   ", "source.bin"},
      {".", "source.bin"},
      {"..", "source.bin"},
      {"  报告 2024.pdf ", "报告 2024.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.savedAs);
    expectResolved(save((outside() / "source.bin").string(), c.displayName), fileUrl(downloads() / c.savedAs));
    EXPECT_EQ(readFile(downloads() / c.savedAs), readFile(outside() / "source.bin"));
  }
  // Eight saves leave five names, because four rows end at source.bin and each save replaces the
  // one before.
  EXPECT_EQ(namesIn(downloads()).size(), 5u);  // no temporary file left
}

TEST_F(PublicDownloads, SavingInPlaceOrOverAFileKeepsEveryFileWhole) {
  const fs::path saved = downloads() / "song.mp3";
  writeFile(saved, "in place");
  // The inode and modification time are noted because content alone can't show a rewrite: a file
  // copied onto itself would read the same.
  struct stat before {};
  ASSERT_EQ(::stat(saved.c_str(), &before), 0);
  // The same file, by its own path, by another spelling, through a link alias.
  fs::create_directory_symlink(downloads(), outside() / "alias");
  for (const std::string& spelling : {saved.string(), (downloads() / ".." / "Downloads" / "song.mp3").string(),
                                      (outside() / "alias" / "song.mp3").string()}) {
    SCOPED_TRACE(spelling);
    expectResolved(save(spelling, "song.mp3"), fileUrl(saved));
    struct stat after {};
    ASSERT_EQ(::stat(saved.c_str(), &after), 0);
    // A new inode would mean that the file had been replaced by a copy, and a new time that it had
    // been written again. Saving in place must do neither, however the path is spelt.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(readFile(saved), "in place");
  }
  // Over an older file of that name: replaced, the source untouched.
  writeFile(outside() / "new.mp3", "newer");
  // Here source and destination really differ, so the older file must give way.
  expectResolved(save((outside() / "new.mp3").string(), "song.mp3"), fileUrl(saved));
  EXPECT_EQ(readFile(saved), "newer");
  EXPECT_EQ(readFile(outside() / "new.mp3"), "newer");
  EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{"song.mp3"});
}

// A folder must not count as a source, and a failed copy must not cost the user the file that was
// already there.
TEST_F(PublicDownloads, RefusesFoldersAndReportsFailedCopies) {
  writeFile(downloads() / "keep.txt", "older");
  writeFile(documents() / "notes.txt", "notes");
  fs::create_directories(outside() / "folder" / "inner");
  // Some of these end in "." or "..", so the check has to look at what the path leads to and not
  // at how its last part is written.
  const std::string folders[] = {(outside() / "folder").string(), (outside() / "folder" / "inner" / "..").string(),
                                 documents().string() + "/.", downloads().string() + "/..", downloads().string()};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    // The blank display name makes the path supply the name. A folder that got through would then
    // be saved as "folder", ".." or "Downloads", touching the very folders checked below.
    expectRejected(save(folder, " "), "E_NOT_FOUND", "本地文件不存在");
  }
  EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(readFile(documents() / "notes.txt"), "notes");

  // A copy that fails part-way: the older file stays, nothing else is left.
  writeFile(outside() / "keep.txt", std::string(64 * 1024, 'x'));
  // The source has 65536 bytes, far beyond the 1000 passed here, so the copy breaks off with part
  // of the data written. The older file can stay whole only if the copy doesn't write straight
  // over it.
  foundation::standin::failNextCopyAfter(1000);
  auto failed = save((outside() / "keep.txt").string(), "keep.txt");
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.code, "E_IO");
  // Stops the test here if there is no native error, since the next lines dereference it.
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->domain, "NSCocoaErrorDomain");
  // Compared with the error's own description and not a fixed text; the check for emptiness keeps
  // two blank strings from passing as equal.
  EXPECT_EQ(failed.message, failed.error->description);
  EXPECT_FALSE(failed.message.empty());
  EXPECT_EQ(readFile(downloads() / "keep.txt"), "older");
  EXPECT_EQ(namesIn(downloads()), std::vector<std::string>{"keep.txt"});

  // Downloads is a file now: nothing can be copied in.
  fs::remove_all(downloads());
  writeFile(downloads(), "not a folder");
  // The source still exists, so the refusal comes from the destination, and the code is E_IO, not
  // E_NOT_FOUND.
  EXPECT_EQ(save((outside() / "keep.txt").string(), "x.txt").code, "E_IO");
}

// The preview must hang from the controller on top, and the promise must wait for the presentation
// to finish.
TEST_F(PublicDownloads, OpensAPreviewFromTheLastPresentedController) {
  writeFile(downloads() / "doc.pdf", "%PDF-1.4");
  auto root = showWindow();
  auto sheet = std::make_shared<uikit::UIViewController>();
  root->present(sheet);
  // Switched on after the sheet is up, so that only the preview is held back.
  uikit::standin::holdPresentations(true);
  auto opened = open(fileUrl(downloads() / "doc.pdf"));
  ASSERT_TRUE(host_->waitFor([&] { return uikit::standin::heldPresentations() == 1; }));
  // Looked up on the sheet, not the root: the root is already presenting, so the preview belongs
  // one level further up.
  auto preview = std::dynamic_pointer_cast<quicklook::QLPreviewController>(sheet->presentedViewController());
  ASSERT_NE(preview, nullptr);
  host_->settle();
  EXPECT_FALSE(opened->settled());  // the presentation has not finished
  uikit::standin::completePresentations();
  auto outcome = host_->await(opened);
  ASSERT_TRUE(outcome);
  expectResolved(*outcome, true);

  // The helper lives while the preview is up, and goes with its dismissal.
  auto helper = preview->dataSource();
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(helper->numberOfPreviewItems(*preview), 1);
  // Index 3 lies beyond the single item and still yields the document, so the helper ignores the
  // index.
  EXPECT_EQ(helper->previewItemAt(*preview, 3).path(), (downloads() / "doc.pdf").string());
  std::weak_ptr<quicklook::QLPreviewControllerDataSource> weakHelper = helper;
  // The test's own reference has to go, or the weak pointer could not expire after the dismissal.
  // That it still locks on the next line shows that something else keeps the helper alive.
  helper.reset();
  EXPECT_NE(weakHelper.lock(), nullptr);
  quicklook::standin::dismiss(preview);
  EXPECT_TRUE(host_->waitFor([&] { return weakHelper.expired(); }));
  EXPECT_EQ(sheet->presentedViewController(), nullptr);
}

// A file without a preview goes to the share sheet. The promise resolves while the sheet is still
// up, so it reports the presentation and not the user's choice.
TEST_F(PublicDownloads, SharesWhatCannotBePreviewed) {
  writeFile(downloads() / "data.bin", "bytes");
  for (auto idiom : {uikit::UIUserInterfaceIdiom::phone, uikit::UIUserInterfaceIdiom::pad}) {
    SCOPED_TRACE(idiom == uikit::UIUserInterfaceIdiom::pad ? "pad" : "phone");
    // Drops the previous round's window, whose root is still presenting a sheet.
    uikit::UIApplication::shared().connectedScenes().clear();
    uikit::standin::setIdiom(idiom);
    auto root = showWindow();
    root->view()->setFrame({10, 20, 400, 300});
    auto outcome = host_->await(open((downloads() / "data.bin").string()));
    ASSERT_TRUE(outcome);
    expectResolved(*outcome, true);
    auto sheet = std::dynamic_pointer_cast<uikit::UIActivityViewController>(root->presentedViewController());
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(sheet->activityItems().size(), 1u);
    EXPECT_EQ(sheet->activityItems()[0].path(), (downloads() / "data.bin").string());
    auto* popover = sheet->popoverPresentationController();
    if (idiom == uikit::UIUserInterfaceIdiom::phone) {
      EXPECT_EQ(popover, nullptr);
    } else {
      ASSERT_NE(popover, nullptr);
      EXPECT_EQ(popover->sourceView(), root->view());
      // The anchor is the middle of the view in its own coordinates: 400 / 2 and 300 / 2. The
      // frame's origin of 10, 20 is there to show a mix-up, which would give 210, 170.
      EXPECT_EQ(popover->sourceRect(), (uikit::CGRect{200, 150, 1, 1}));
    }
  }
}

TEST_F(PublicDownloads, OpenRefusesMissingFilesAndWindows) {
  writeFile(downloads() / "doc.pdf", "%PDF-1.4");
  // No window exists yet, but the answer is E_NOT_FOUND, so the file is checked before the window.
  auto missing = host_->await(open((downloads() / "gone.pdf").string()));
  ASSERT_TRUE(missing);
  expectRejected(*missing, "E_NOT_FOUND", "文件不存在或已被移除");

  auto noWindow = host_->await(open((downloads() / "doc.pdf").string()));
  ASSERT_TRUE(noWindow);
  expectRejected(*noWindow, "E_UI", "无法获取当前界面窗口");

  // A window without a root controller has nothing to present from and is answered like no window.
  showWindow(false);
  auto noRoot = host_->await(open((downloads() / "doc.pdf").string()));
  ASSERT_TRUE(noRoot);
  expectRejected(*noRoot, "E_UI", "无法获取当前界面窗口");
}

// Deletion resolves to true whether or not anything went, so the promise can't tell the rows
// apart; what is left on disk decides.
TEST_F(PublicDownloads, DeletesOnlyInsideTheContainer) {
  const fs::path caches = container() / "Library" / "Caches";
  const fs::path tmp = container() / "tmp";
  writeFile(downloads() / "saved.pdf", "saved");
  writeFile(downloads() / "inner" / "x.txt", "x");
  writeFile(caches / "vesk_trims" / "clip.mp4", "clip");
  writeFile(tmp / "t.txt", "t");
  writeFile(downloads() / "keep.txt", "keep");
  writeFile(documents() / "keep.txt", "keep");
  writeFile(caches / "keep.txt", "keep");
  writeFile(outside() / "target.txt", "target");
  writeFile(downloads() / "old.pdf", "old");
  fs::create_symlink(outside() / "target.txt", downloads() / "link.txt");
  const std::string oldContainer = "/private/var/OLD/Documents/Downloads/old.pdf";

  struct Case {
    std::string uri;
    fs::path gone;  // empty: nothing goes
  };
  // Files and subfolders below the container's standard folders may go, but not those folders or
  // the container itself, also when reached through "..", as in Downloads/../../Documents. Paths
  // that lead outside leave their target alone. The link is removed as a link, and the old
  // container's path is repaired to today's old.pdf before deletion.
  const Case cases[] = {
      {fileUrl(downloads() / "saved.pdf"), downloads() / "saved.pdf"},
      {(downloads() / "missing.pdf").string(), {}},
      {downloads().string(), {}},
      {documents().string() + "/", {}},
      {(downloads() / ".." / ".." / "Documents").string(), {}},
      {caches.string(), {}},
      {tmp.string(), {}},
      {container().string(), {}},
      {(downloads() / "inner").string(), downloads() / "inner"},
      {(outside() / "target.txt").string(), {}},
      {(downloads() / ".." / ".." / ".." / "outside" / "target.txt").string(), {}},
      {(downloads() / "link.txt").string(), downloads() / "link.txt"},
      {oldContainer, downloads() / "old.pdf"},
      {fileUrl(caches / "vesk_trims" / "clip.mp4"), caches / "vesk_trims" / "clip.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    expectResolved(remove(c.uri), true);
    if (!c.gone.empty()) {
      // symlink_status doesn't follow links. Following link.txt would report on its target, so a
      // deleted target with the link left behind would pass for success.
      EXPECT_EQ(fs::symlink_status(c.gone).type(), fs::file_type::not_found);
    }
  }
  // Downloads is made again when asked for, so its files tell it was kept.
  for (const fs::path& kept : {downloads() / "keep.txt", documents() / "keep.txt", caches / "keep.txt", tmp / "t.txt",
                               outside() / "target.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
  }
}

}  // namespace
