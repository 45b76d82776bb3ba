// Stand-in for the Photos library, add-only: the authorization status and
// its request, and changes that add image files. The library is the folder
// "PhotoLibrary" under the app container's root, with a copy of each added
// file and an index, "index.jsonl" (see PhotosStandIn.h).
//
// Answers come on the library's own serial queue, never on the caller's
// stack. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "foundation/Error.h"

namespace photos {

inline constexpr const char* PHPhotosErrorDomain = "PHPhotosErrorDomain";
inline constexpr std::int64_t PHPhotosErrorInvalid = -1;
inline constexpr std::int64_t PHPhotosErrorAccessUserDenied = 3311;

enum class PHAccessLevel { addOnly };
enum class PHAuthorizationStatus { notDetermined, restricted, denied, authorized, limited };

class PHPhotoLibrary {
 public:
  static PHPhotoLibrary& shared();

  static PHAuthorizationStatus authorizationStatus(PHAccessLevel level);
  // While the status is not determined the person is asked (see
  // PhotosStandIn.h); the handler gets the status that results.
  static void requestAuthorization(PHAccessLevel level, std::function<void(PHAuthorizationStatus)> handler);

  // Runs `changes` on the library's queue, where it makes its requests, then
  // applies them all or none. Without add access, or for a file that is
  // missing or neither PNG nor JPEG, it fails with a PHPhotosErrorDomain error.
  void performChanges(std::function<void()> changes,
                      std::function<void(bool success, std::optional<foundation::Error> error)> completion);

 private:
  PHPhotoLibrary() = default;
};

}  // namespace photos
