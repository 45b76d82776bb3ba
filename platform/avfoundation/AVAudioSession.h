// Stand-in for AVFoundation's audio session, a recording fake: it keeps the
// category, mode, options and activation it is given and logs every call; a
// test sets the output volume and makes calls fail. Nothing is played or
// routed. Any thread.
#pragma once

#include <cstdint>

#include "foundation/Result.h"

namespace avfoundation {

// soloAmbient is the category a session starts with.
enum class AVAudioSessionCategory { soloAmbient, playback };
enum class AVAudioSessionMode { defaultMode };

// Bit sets.
enum class AVAudioSessionCategoryOptions : std::uint32_t { none = 0, mixWithOthers = 1 };
enum class AVAudioSessionSetActiveOptions : std::uint32_t { none = 0, notifyOthersOnDeactivation = 1 };

class AVAudioSession {
 public:
  static AVAudioSession& sharedInstance();

  foundation::Result<void> setCategory(AVAudioSessionCategory category, AVAudioSessionMode mode,
                                       AVAudioSessionCategoryOptions options);
  foundation::Result<void> setActive(bool active,
                                     AVAudioSessionSetActiveOptions options = AVAudioSessionSetActiveOptions::none);

  AVAudioSessionCategory category() const;
  AVAudioSessionMode mode() const;
  AVAudioSessionCategoryOptions categoryOptions() const;
  // From 0 to 1.
  float outputVolume() const;

 private:
  AVAudioSession() = default;
};

}  // namespace avfoundation
