/*
 * Wraps a bitmap with its scale, and passes decoding, encoding and drawing on to the coreimage
 * code. Both encoders first consult a shared one-shot flag that makes an encoding fail on request.
 */
#include "uikit/UIImage.h"

#include <atomic>

#include "coreimage/ImageCodec.h"
#include "uikit/UIGraphicsImageRenderer.h"
#include "uikit/UIKitStandIn.h"

namespace uikit {
namespace {

std::atomic<bool> gFailNextEncoding{false};

// The exchange reads and clears in one step, so of several threads encoding at once only one takes
// the failure.
bool takeEncodingFailure() { return gFailNextEncoding.exchange(false); }

}  // namespace

// A null bitmap becomes an empty one and a scale not above 0 becomes 1, so other methods can
// dereference and divide without checks.
UIImage::UIImage(coreimage::CGImageRef image, double scale)
    : image_(image ? std::move(image) : coreimage::CGImage::make(0, 0)), scale_(scale > 0 ? scale : 1) {}

std::shared_ptr<UIImage> UIImage::fromData(std::span<const std::uint8_t> data) {
  auto image = coreimage::decodeImage(data);
  if (!image) return nullptr;
  return std::make_shared<UIImage>(std::move(image), 1);
}

// 300 pixels at scale 3 are 100 points.
CGSize UIImage::size() const { return {image_->width / scale_, image_->height / scale_}; }

std::optional<std::vector<std::uint8_t>> UIImage::pngData() const {
  if (takeEncodingFailure()) return std::nullopt;
  return coreimage::encodePNG(*image_);
}

std::optional<std::vector<std::uint8_t>> UIImage::jpegData(double compressionQuality) const {
  if (takeEncodingFailure()) return std::nullopt;
  return coreimage::encodeJPEG(*image_, compressionQuality);
}

void UIImage::draw(CGRect rect) const {
  if (coreimage::CGContext* context = UIGraphicsGetCurrentContext()) context->draw(*image_, rect);
}

void standin::failNextEncoding(bool fail) { gFailNextEncoding = fail; }

}  // namespace uikit
