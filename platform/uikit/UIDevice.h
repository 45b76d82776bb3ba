// Stand-in for UIKit's device: its interface idiom, a phone unless a
// control makes it a pad. Safe on any thread.
#pragma once

namespace uikit {

enum class UIUserInterfaceIdiom { phone, pad };

class UIDevice {
 public:
  static UIDevice& current();
  UIUserInterfaceIdiom userInterfaceIdiom() const;
};

}  // namespace uikit
