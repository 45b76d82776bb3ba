// Stand-in for CoreGraphics' geometry, in points, origin at the top left as
// UIKit draws.
#pragma once

namespace coreimage {

struct CGPoint {
  double x = 0, y = 0;
  bool operator==(const CGPoint&) const = default;
};

struct CGSize {
  double width = 0, height = 0;
  bool operator==(const CGSize&) const = default;
};

struct CGRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CGRect&) const = default;
};

}  // namespace coreimage
