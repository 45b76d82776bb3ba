/*
 * Turns a JavaScript request for a gift animation into a PAG view over the key window. playEffect
 * records a request, drain takes the oldest one to the I/O queue, prepare finds or fetches its
 * file, and the main queue then shows it. While the module lives, each way an item can end leads
 * to finishItem, which calls drain again, so the chain keeps itself going until the queue is
 * empty. generation_ ties an item to the queue it was taken from: clearQueue raises the number,
 * and an item taken under an older one is dropped instead of shown.
 */
#include "media/RoredeGiftEffectModule.h"

#include <algorithm>
#include <chrono>

#include "VeskSettings.h"
#include "commoncrypto/CommonDigest.h"
#include "foundation/DataFile.h"
#include "foundation/FileManager.h"
#include "foundation/Text.h"
#include "foundation/URLSession.h"
#include "jshost/Registry.h"
#include "media/GiftArchive.h"
#include "pag/PAGFile.h"
#include "uikit/KeyWindow.h"

namespace vesk::media {
namespace {

using jshost::PromiseReject;
using jshost::PromiseResolve;

// The item being prepared or shown has already left queue_, so it does not count towards these 12.
constexpr std::size_t kMaxWaiting = 12;
// Starts a sweep, not a cap: keys still inside the repeat window survive it, so the map can grow
// beyond 64.
constexpr std::size_t kPruneAbove = 64;
constexpr std::uint64_t kSmallestAnimation = 1025;  // 1024 bytes or fewer count as no animation
constexpr double kMinViewHeight = 120;
constexpr double kBottomMargin = 120;
// Our own limit on the archive: only its PAG entry is bounded otherwise (20 MiB).
constexpr std::size_t kArchiveBodyCap = 64 * 1024 * 1024;
constexpr const char* kCacheFolder = "pag_effects";

// Shared by every module in the process. An empty clock stands for the system clock.
struct Seams {
  std::mutex mutex;
  GiftTiming timing;
  std::function<double()> clock;
};

Seams& seams() {
  static auto* state = new Seams();  // lives for the process
  return *state;
}

// Hands out a copy, so a caller works with one consistent set of values even if setGiftTiming runs
// meanwhile.
GiftTiming timing() {
  std::lock_guard lock(seams().mutex);
  return seams().timing;
}

double now() {
  // Copied out and called after the lock is released, so a test clock may itself use the seams
  // without a deadlock.
  std::function<double()> clock;
  {
    std::lock_guard lock(seams().mutex);
    clock = seams().clock;
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Two lower-case digits per byte, high half first: 0x0F gives "0f". prepare compares this text
// with a lower-cased zipMd5, so the case matters.
std::string hex(const unsigned char* digest, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[commoncrypto::CC_SHA256_DIGEST_LENGTH];
  commoncrypto::CC_SHA256(text.data(), static_cast<commoncrypto::CC_LONG>(text.size()), digest);
  return hex(digest, sizeof digest);
}

std::string md5Hex(const foundation::Data& data) {
  unsigned char digest[commoncrypto::CC_MD5_DIGEST_LENGTH];
  commoncrypto::CC_MD5(data.data(), static_cast<commoncrypto::CC_LONG>(data.size()), digest);
  return hex(digest, sizeof digest);
}

// A value that is not a string counts as "".
std::string stringOption(const jshost::Dictionary& options, std::string_view key) {
  auto found = options.find(key);
  return found != options.end() && found->second.isString() ? found->second.asString() : std::string();
}

std::optional<std::string> cacheFolder() {
  auto& files = foundation::FileManager::defaultManager();
  auto caches =
      files.urls(foundation::SearchPathDirectory::cachesDirectory, foundation::SearchPathDomainMask::userDomainMask);
  if (caches.empty()) return std::nullopt;
  foundation::URL folder = caches.front().appendingPathComponent(kCacheFolder);
  (void)files.createDirectory(folder, true);  // a failure shows when the file is written
  return folder.path();
}

// "/" would leave the folder and NUL would cut the name short.
bool namesAFileInside(const std::string& key) {
  // The explicit length 2 keeps the NUL in the searched set; a view built from the bare literal
  // would stop before it. The test matters because a key may be the caller's own zipMd5 text.
  return key.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// A directory or a file of 1024 bytes does not count, so prepare goes on to download.
bool isCached(const std::string& file) {
  auto attributes = foundation::FileManager::defaultManager().attributesOfItem(file);
  return attributes && attributes.value().type == foundation::FileType::regular &&
         attributes.value().size >= kSmallestAnimation;
}

// What the completion hands the waiter; on the heap, since a task may end
// after the waiter has gone.
struct DownloadBox {
  // Guards body: after a time-out the completion may write it while the waiter reads it.
  std::mutex mutex;
  std::optional<foundation::Data> body;
  dispatch::Semaphore done;
};

// Makes the asynchronous request blocking by waiting on the box's semaphore, so it belongs on the
// I/O queue. A bad URL, a transport error, a status outside 200 to 299 and a time-out all come
// back as none.
std::optional<foundation::Data> downloadSync(const std::string& url) {
  std::optional<foundation::URL> target = foundation::URL::parse(url);
  if (!target) return std::nullopt;
  const GiftTiming times = timing();
  foundation::URLRequest request(*target);
  request.timeoutInterval = times.requestTimeoutSeconds;
  request.bodyCap = kArchiveBodyCap;
  request.setValue(settings::value("stream_user_agent"), "User-Agent");
  auto box = std::make_shared<DownloadBox>();
  auto task = foundation::URLSession::shared()->dataTask(
      std::move(request),
      [box](std::optional<foundation::URLSession::Bytes> data, std::shared_ptr<const foundation::URLResponse> response,
            std::optional<foundation::Error>) {
        auto http = std::dynamic_pointer_cast<const foundation::HTTPURLResponse>(response);
        if (data && http && http->statusCode() >= 200 && http->statusCode() <= 299) {
          std::lock_guard lock(box->mutex);
          box->body = std::move(*data);
        }
        // Signalled on failure too, so a refused request ends the wait at once rather than after
        // downloadWait.
        box->done.signal();
      });
  task->resume();
  // The wait's result is not needed: after a time-out body is still empty, and a late completion
  // writes into a box nobody reads.
  box->done.waitFor(times.downloadWait);
  std::lock_guard lock(box->mutex);
  return std::move(box->body);
}

// The item's animation file in the cache, downloaded and unpacked when it is
// not there yet; none when the item cannot be shown, or when `owner` went
// away during the download. Blocking.
std::optional<std::string> prepare(const std::string& key, const std::string& zipUrl, const std::string& zipMd5,
                                   const std::weak_ptr<const void>& owner) {
  std::optional<std::string> folder = cacheFolder();
  if (!folder || !namesAFileInside(key)) return std::nullopt;
  const std::string file = *folder + "/" + key + ".pag";
  if (isCached(file)) return file;
  std::optional<foundation::Data> archive = downloadSync(zipUrl);
  // Checked before the digest and the unpacking, which would be wasted work for a module that has
  // gone.
  if (!archive || owner.expired()) return std::nullopt;
  // An empty zipMd5 means the caller gave none, and the comparison is skipped.
  if (!zipMd5.empty() && md5Hex(*archive) != zipMd5) return std::nullopt;
  std::optional<GiftArchive::Bytes> animation = GiftArchive::unzipFirstPag(*archive);
  if (!animation || animation->size() < kSmallestAnimation) return std::nullopt;
  // Atomic, so an interrupted write cannot leave a partial file that isCached would accept by its
  // size.
  if (!foundation::writeData(*animation, foundation::URL::fileURL(file), foundation::DataWriting::atomic)) {
    return std::nullopt;
  }
  return file;
}

// What one playback's stop and timer share.
struct Playback {
  // Read and written on the main queue only, hence no lock.
  bool stopped = false;
  // Weak, because the module stores the stop in activeStop_ and the timer holds it until the cap;
  // strong pointers would form a cycle and keep the view alive.
  std::weak_ptr<RoredeGiftEffectModule> module;
  std::weak_ptr<pag::PAGView> view;
};

}  // namespace

void setGiftTiming(std::optional<GiftTiming> value) {
  std::lock_guard lock(seams().mutex);
  seams().timing = value.value_or(GiftTiming::defaults());
}

void setGiftClock(std::function<double()> clock) {
  std::lock_guard lock(seams().mutex);
  seams().clock = std::move(clock);
}

RoredeGiftEffectModule::RoredeGiftEffectModule()
    : ioQueue_(dispatch::makeSerialQueue("com.mr3t.dadezuv.gift.pag.io", dispatch::QoS::utility)) {}

// Resolves true when the request was queued, not when it was shown; a blank path, a repeat and a
// full queue give false.
void RoredeGiftEffectModule::playEffect(const jshost::Dictionary& options, PromiseResolve resolve, PromiseReject) {
  const std::string path = foundation::trimWhitespaceAndNewlines(stringOption(options, "zipPath"));
  const std::string zipMd5 = foundation::lowercased(stringOption(options, "zipMd5"));
  if (path.empty()) {
    resolve(false);
    return;
  }
  std::string zipUrl = path.starts_with("http") ? path : settings::value("static_origin") + path;
  // With a digest, two paths to the same archive share one cache file and one repeat window.
  // Without one, the key comes from the path as given, not from the completed URL, so another
  // static_origin leaves it unchanged.
  std::string key = zipMd5.empty() ? sha256Hex(path) : zipMd5;
  const bool queued = record({std::move(key), std::move(zipUrl), zipMd5}, timing().repeatWindowSeconds);
  if (queued) drain();
  resolve(queued);
}

bool RoredeGiftEffectModule::record(EffectItem item, double repeatWindow) {
  std::lock_guard lock(lock_);
  const double at = now();
  auto seen = recentKeys_.find(item.key);
  // The window runs from the last recorded request, and a refused repeat does not extend it. With
  // 30 seconds and a key recorded at 100, a request at 129 is refused and one at 130 passes.
  if (seen != recentKeys_.end() && at - seen->second < repeatWindow) return false;
  recentKeys_[item.key] = at;
  if (recentKeys_.size() > kPruneAbove) {
    // Runs from the 65th key on and drops entries too old to refuse anything; the key just
    // recorded stays.
    std::erase_if(recentKeys_, [&](const auto& entry) { return entry.second < at - repeatWindow; });
  }
  // A refusal for a full queue keeps the key recorded.
  if (queue_.size() >= kMaxWaiting) return false;
  queue_.push_back(std::move(item));
  return true;
}

// Also drops an item still downloading, through the raised generation_. recentKeys_ is left alone,
// so a cleared gift is still refused within its window.
void RoredeGiftEffectModule::clearQueue(PromiseResolve resolve, PromiseReject) {
  std::function<void()> stop;
  {
    std::lock_guard lock(lock_);
    queue_.clear();
    ++generation_;
    stop = activeStop_;
  }
  if (stop) dispatch::mainQueue()->async(std::move(stop));
  resolve(true);
}

void RoredeGiftEffectModule::onAnimationEnd(pag::PAGView&) {
  std::function<void()> stop;
  {
    std::lock_guard lock(lock_);
    stop = activeStop_;
  }
  // Called after the lock is released, since the stop takes lock_ itself and std::mutex is not
  // recursive. Running a copy also lets the stop reset activeStop_ while it executes.
  if (stop) stop();
}

void RoredeGiftEffectModule::drain() {
  EffectItem item;
  std::int64_t generation = 0;
  {
    std::lock_guard lock(lock_);
    if (playing_ || queue_.empty()) return;
    // Claims the single playing slot under the lock, so calls from the method queue and the main
    // queue cannot both take an item.
    playing_ = true;
    item = std::move(queue_.front());
    queue_.pop_front();
    // Read under the same lock as the pop: a clearQueue either still finds the item in the queue
    // or raises the number after this reading.
    generation = generation_;
  }
  // The module is not held during the download: released meanwhile, it is
  // not brought back.
  ioQueue_->async([weak = weakSelf(this), item = std::move(item), generation] {
    if (weak.expired()) return;
    std::optional<std::string> file = prepare(item.key, item.zipUrl, item.zipMd5, weak);
    if (auto self = weak.lock()) self->afterPrepare(file, generation);
  });
}

// Runs on the I/O queue. An item without a file is skipped, not retried, and the next one gets its
// turn.
void RoredeGiftEffectModule::afterPrepare(const std::optional<std::string>& file, std::int64_t generation) {
  if (!file || !foundation::FileManager::defaultManager().fileExists(*file)) {
    finishItem();
    return;
  }
  dispatch::mainQueue()->async([weak = weakSelf(this), file = *file, generation] {
    if (auto self = weak.lock()) self->showIfCurrent(file, generation);
  });
}

// Catches a clearQueue that came during the download; the file stays in the cache for a later
// request.
void RoredeGiftEffectModule::showIfCurrent(const std::string& file, std::int64_t generation) {
  bool current = false;
  {
    std::lock_guard lock(lock_);
    current = generation_ == generation;
  }
  if (current) {
    playOnWindow(file, generation);
  } else {
    finishItem();
  }
}

void RoredeGiftEffectModule::playOnWindow(const std::string& file, std::int64_t generation) {
  std::shared_ptr<uikit::UIWindow> window = uikit::keyWindow();
  if (!window) {
    finishItem();
    return;
  }
  std::shared_ptr<pag::PAGFile> animation = pag::PAGFile::Load(file);
  if (!animation) {
    // A file the player refuses is fetched again next time.
    ioQueue_->async(
        [file] { (void)foundation::FileManager::defaultManager().removeItem(foundation::URL::fileURL(file)); });
    // The removal is already on the serial I/O queue, so the next prepare runs after it and cannot
    // find the refused file.
    finishItem();
    return;
  }
  const uikit::CGRect bounds = window->bounds();
  // A window 844 points high gets a view of 724, and one of 200 gets 120 instead of 80.
  auto view = std::make_shared<pag::PAGView>(
      uikit::CGRect{0, 0, bounds.width, std::max(bounds.height - kBottomMargin, kMinViewHeight)});
  view->setBackgroundColor(uikit::UIColor::clear());
  // Touches go through to the app underneath.
  view->setUserInteractionEnabled(false);
  view->setAutoresizingMask(uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight);
  view->setComposition(animation);
  view->setRepeatCount(1);
  window->addSubview(view);

  auto self = std::static_pointer_cast<RoredeGiftEffectModule>(shared_from_this());
  auto record = std::make_shared<Playback>(Playback{false, self, view});
  // The end callback, the timer and clearQueue may each call this; the first one wins and the rest
  // return at the flag. An animation that ends after 3 seconds thus turns its 15-second timer into
  // a no-op.
  std::function<void()> stop = [record] {
    if (record->stopped) return;
    record->stopped = true;
    auto module = record->module.lock();
    if (!module) return;
    {
      std::lock_guard lock(module->lock_);
      module->activeStop_ = nullptr;
    }
    if (auto shown = record->view.lock()) {
      // The listener goes before stop(), so this view has nobody left to report an end to.
      shown->removeListener(module);
      shown->stop();
      shown->removeFromSuperview();
    }
    // Last, so the next animation cannot start while this view is still on the window.
    module->finishItem();
  };
  bool current = false;
  {
    std::lock_guard lock(lock_);
    activeStop_ = stop;
    // Compared again under the lock that publishes activeStop_. A clearQueue before this point
    // found no stop to run and is caught here; a later one finds the stop.
    current = generation_ == generation;
  }
  if (!current) {
    stop();
    return;
  }
  view->addListener(self);
  view->play();
  dispatch::mainQueue()->asyncAfter(timing().onScreenCap, [record, stop] {
    if (!record->stopped) stop();
  });
}

// Frees the slot and releases the lock before drain, which locks again and returns at once if
// playing_ is set.
void RoredeGiftEffectModule::finishItem() {
  {
    std::lock_guard lock(lock_);
    playing_ = false;
  }
  drain();
}

// ---------------------------------------------------------------------------
// Binding to the declaration

namespace {

const jshost::Binder kBinding{{
    .className = "RoredeGiftEffectModule",
    .create = [] { return std::make_shared<RoredeGiftEffectModule>(); },
    .methods =
        {
            jshost::method("playEffect:resolver:rejecter:", &RoredeGiftEffectModule::playEffect),
            jshost::method("clearQueue:rejecter:", &RoredeGiftEffectModule::clearQueue),
        },
}};

}  // namespace

}  // namespace vesk::media
