// Stand-in for AVFoundation's audio session, a recording fake: it keeps the
// category, mode, options and activation it is given and logs every call; a
// test sets the output volume, makes calls fail, and has the session's
// notifications posted on the default notification centre, with the shared
// session as their object. Nothing is played or routed. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/Result.h"

namespace avfoundation {

// soloAmbient is the category a session starts with.
enum class AVAudioSessionCategory { soloAmbient, playback };
enum class AVAudioSessionMode { defaultMode };

// Bit sets.
enum class AVAudioSessionCategoryOptions : std::uint32_t { none = 0, mixWithOthers = 1 };
enum class AVAudioSessionSetActiveOptions : std::uint32_t { none = 0, notifyOthersOnDeactivation = 1 };

// Notification names and user-information keys; each stands for its own
// name. The values are unsigned integers.
inline constexpr std::string_view AVAudioSessionInterruptionNotification = "AVAudioSessionInterruptionNotification";
inline constexpr std::string_view AVAudioSessionRouteChangeNotification = "AVAudioSessionRouteChangeNotification";
inline constexpr std::string_view AVAudioSessionMediaServicesWereResetNotification =
    "AVAudioSessionMediaServicesWereResetNotification";
inline constexpr std::string_view AVAudioSessionInterruptionTypeKey = "AVAudioSessionInterruptionTypeKey";
inline constexpr std::string_view AVAudioSessionInterruptionOptionKey = "AVAudioSessionInterruptionOptionKey";
inline constexpr std::string_view AVAudioSessionRouteChangeReasonKey = "AVAudioSessionRouteChangeReasonKey";

enum class AVAudioSessionInterruptionType : std::uint64_t { ended = 0, began = 1 };
enum class AVAudioSessionInterruptionOptions : std::uint64_t { none = 0, shouldResume = 1 };
enum class AVAudioSessionRouteChangeReason : std::uint64_t {
  unknown = 0,
  newDeviceAvailable = 1,
  oldDeviceUnavailable = 2,
  categoryChange = 3,
  override = 4,
  wakeFromSleep = 6,
  noSuitableRouteForCategory = 7,
  routeConfigurationChange = 8,
};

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
