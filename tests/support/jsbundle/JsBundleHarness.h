// Runs one JavaScript bundle in the real runtime over a real bridge (every
// module the test program declares and binds), on the test's main thread:
//
//   vesk::testing::JsBundleHarness host("NativeModules.X.go(1).then(function () {"
//                                       "  HostApplication.exit(0); });");
//   ASSERT_EQ(host.waitForExit(), 0);
//
// The bundle reports back through HostApplication.exit and through calls of
// a test module.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TempFolder.h"
#include "jshost/Bridge.h"
#include "jshost/JsRuntime.h"

namespace uikit {
class UIView;
}

namespace vesk::testing {

class JsBundleHarness {
 public:
  struct BundleFile {
    std::filesystem::path path;  // need not exist
  };

  // Writes `source` to a temporary file and runs it.
  explicit JsBundleHarness(const std::string& source);
  explicit JsBundleHarness(const BundleFile& file);
  ~JsBundleHarness();
  JsBundleHarness(const JsBundleHarness&) = delete;
  JsBundleHarness& operator=(const JsBundleHarness&) = delete;

  jshost::JsRuntime& runtime() { return *runtime_; }
  jshost::Bridge& bridge() { return *bridge_; }
  // The bridge's root view, tag jshost::kRootViewTag.
  const std::shared_ptr<uikit::UIView>& rootView() const { return rootView_; }

  // Runs the main queue until the bundle called HostApplication.exit, lets
  // the calls it made before finish, and answers its status; nothing on a
  // time-out.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void start(const std::string& path);
  void settle();

  TempFolder folder_;
  std::shared_ptr<uikit::UIView> rootView_;
  std::unique_ptr<jshost::JsRuntime> runtime_;
  std::unique_ptr<jshost::Bridge> bridge_;
};

}  // namespace vesk::testing
