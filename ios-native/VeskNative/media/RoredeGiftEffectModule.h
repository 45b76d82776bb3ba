// The JavaScript module "RoredeGiftEffect": gift animations over the screen.
// playEffect queues the location of a ZIP archive holding one PAG animation;
// the module fetches and unpacks it in the background (keeping the animation
// in Caches/pag_effects/<key>.pag) and plays each animation once, one at a
// time, in a clear view over the key window. Repeats of a gift within the
// repeat window are refused, at most 12 requests wait, and no animation
// stays on screen past the on-screen cap.
//
// Threads: the exported methods run on the host's method queue; downloads,
// digests, unpacking and cache writes on the serial ioQueue_; every view
// operation, the on-screen timer, the end callback and every stop on the
// main queue. lock_ guards the fields below it and is never held across a
// download, a wait, a view operation or a stop. Submitted work holds the
// module weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "dispatch/Dispatch.h"
#include "jshost/Module.h"
#include "jshost/Promise.h"
#include "pag/PAGView.h"

namespace vesk::media {

// Every time constant of the module in one place.
struct GiftTiming {
  double repeatWindowSeconds = 30;                             // a gift seen again sooner is refused
  dispatch::Duration onScreenCap = std::chrono::seconds(15);   // the longest an animation stays
  double requestTimeoutSeconds = 25;                           // the archive download's request time-out
  dispatch::Duration downloadWait = std::chrono::seconds(26);  // the longest the I/O queue waits for it

  static GiftTiming defaults() { return GiftTiming{}; }
};

// Test seams: shorter delays (none restores the defaults) and the wall clock
// in seconds since 1970 (nullptr restores the system clock).
void setGiftTiming(std::optional<GiftTiming> timing);
void setGiftClock(std::function<double()> clock);

class RoredeGiftEffectModule : public jshost::Module, public pag::PAGViewListener {
 public:
  RoredeGiftEffectModule();

  // Exported; neither ever rejects.
  void playEffect(const jshost::Dictionary& options, jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void clearQueue(jshost::PromiseResolve resolve, jshost::PromiseReject reject);

  // PAGViewListener (main queue): ends the effect on screen, whichever view
  // reports.
  void onAnimationEnd(pag::PAGView& view) override;

 private:
  struct EffectItem {
    std::string key;
    std::string zipUrl;
    std::string zipMd5;
  };

  // The repeat test, the recording and the queue test, in that order, under
  // lock_; answers whether the item was queued.
  bool record(EffectItem item, double repeatWindow);
  void drain();
  void afterPrepare(const std::optional<std::string>& file, std::int64_t generation);
  void showIfCurrent(const std::string& file, std::int64_t generation);
  void playOnWindow(const std::string& file, std::int64_t generation);
  // Ends the item taken: nothing is playing, the next one may start.
  void finishItem();

  mutable std::mutex lock_;
  dispatch::QueuePtr ioQueue_;
  std::deque<EffectItem> queue_;
  std::unordered_map<std::string, double> recentKeys_;
  bool playing_ = false;
  std::int64_t generation_ = 0;
  std::function<void()> activeStop_;
};

}  // namespace vesk::media
