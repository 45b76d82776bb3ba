// Stand-in for UIKit's image: a bitmap and its scale (pixels a point).
// Immutable, so safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "coreimage/CGImage.h"
#include "uikit/CALayer.h"

namespace uikit {

class UIImage {
 public:
  UIImage(coreimage::CGImageRef image, double scale);

  // A PNG or JPEG at scale 1; null for other data, and for pictures over
  // coreimage::kMaxDecodedSide on a side.
  static std::shared_ptr<UIImage> fromData(std::span<const std::uint8_t> data);

  const coreimage::CGImageRef& cgImage() const { return image_; }
  double scale() const { return scale_; }
  // In points.
  CGSize size() const;

  // None when encoding fails, or once after a control asked for it.
  std::optional<std::vector<std::uint8_t>> pngData() const;
  std::optional<std::vector<std::uint8_t>> jpegData(double compressionQuality) const;

  // Into `rect` of the current image context, scaled; nothing without one.
  void draw(CGRect rect) const;

 private:
  coreimage::CGImageRef image_;
  double scale_;
};

}  // namespace uikit
