// Stand-in for AVFoundation's capture-device access: the authorization status
// of the camera and the microphone and the request that asks the person.
#pragma once

#include <functional>

namespace avfoundation {

enum class AVMediaType { video, audio };

enum class AVAuthorizationStatus { notDetermined, restricted, denied, authorized };

struct AVCaptureDevice {
  static AVAuthorizationStatus authorizationStatus(AVMediaType type);
  // A decided status answers at once; otherwise the person is asked and the
  // answer becomes the status. The
  // completion runs once, on a thread of the framework's choosing.
  static void requestAccess(AVMediaType type, std::function<void(bool granted)> completion);
};

}  // namespace avfoundation
