// The gifts side of the development service: one ZIP archive holding a .pag
// that the PAG stand-in plays, at "/gift/demo.zip" on the HTTP side, which
// becomes the app's static-resource origin. Tells each time the archive is
// asked for.
#include <atomic>
#include <thread>

#include "DevService.h"
#include "VeskSettings.h"
#include "zip/ZipWriter.h"

namespace vesk::devservice {
namespace {

constexpr const char* kArchivePath = "/gift/demo.zip";

// A PAG file's magic and a body well above the 1024 bytes the app takes as
// no animation; the stand-in reads nothing else.
ziptest::Bytes demoAnimation() {
  ziptest::Bytes bytes = ziptest::bytesOf("PAG");
  for (int frame = 0; bytes.size() < 6000; ++frame) {
    const ziptest::Bytes line = ziptest::bytesOf("frame " + std::to_string(frame) + ": hearts rise and fade; ");
    bytes.insert(bytes.end(), line.begin(), line.end());
  }
  return bytes;
}

class GiftSide : public DevSide {
 public:
  explicit GiftSide(DevContext& context) : http_(context.http), log_(context.log) {
    ziptest::ZipArchive archive{.entries = {ziptest::ZipEntry::stored("readme.txt", ziptest::bytesOf("demo gift")),
                                            ziptest::ZipEntry::deflated("demo/heart.pag", demoAnimation())}};
    const ziptest::Bytes bytes = ziptest::writeZip(archive).bytes;
    size_ = bytes.size();
    http_.setReply(kArchivePath,
                   httptest::HttpReply::ok(std::string(bytes.begin(), bytes.end())).withContentType("application/zip"));
    log_("gifts: archive of " + std::to_string(size_) + " bytes at " + http_.baseUrl() + kArchivePath);
    watcher_ = std::thread([this] { tellRequests(); });
  }

  ~GiftSide() override {
    stopping_ = true;
    watcher_.join();
  }

  std::vector<std::pair<std::string, std::string>> settings() const override {
    return {{settings::environmentName("static_origin"), http_.baseUrl()}};
  }

 private:
  void tellRequests() {
    for (std::size_t told = 0; !stopping_;) {
      if (!http_.waitForHits(kArchivePath, told + 1, httptest::Millis(200))) continue;
      ++told;
      log_("gifts: request " + std::to_string(told) + " of " + kArchivePath + ", serving the archive (" +
           std::to_string(size_) + " bytes)");
    }
  }

  httptest::HttpServer& http_;
  std::function<void(const std::string&)> log_;
  std::size_t size_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

const SideRegistration kGiftSide{"gifts", [](DevContext& context) { return std::make_unique<GiftSide>(context); }};

}  // namespace
}  // namespace vesk::devservice
