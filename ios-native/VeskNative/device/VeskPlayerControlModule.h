// The JavaScript module "VeskPlayerControl": screen brightness, the system
// volume (set through a hidden system volume view in the key window) and
// keeping the screen awake.
#pragma once

#include <functional>
#include <memory>

#include "jshost/Module.h"
#include "jshost/Promise.h"
#include "mediaplayer/MPVolumeView.h"

namespace vesk::device {

class VeskPlayerControl : public jshost::Module {
 public:
  void getBrightness(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void setBrightness(double value);
  void getSystemVolume(jshost::PromiseResolve resolve, jshost::PromiseReject reject);
  void setSystemVolume(double value);
  void setKeepScreenAwake(bool enabled);

 private:
  void runOnMain(std::function<void()> work);
  // The hidden volume view, made once and put back into the key window
  // when something took it out of its window. Main queue only.
  mediaplayer::MPVolumeView& ensureVolumeView();

  std::shared_ptr<mediaplayer::MPVolumeView> volumeView_;  // main queue only
};

}  // namespace vesk::device
