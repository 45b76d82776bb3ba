#include "coreimage/CGContext.h"

#include <algorithm>
#include <cmath>

#include "coreimage/ImageCodec.h"
#include "coreimage/PixelScaler.h"

namespace coreimage {
namespace {

std::uint8_t toByte(double unit) { return static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0, 1.0) * 255)); }

std::vector<std::uint8_t> premultiplied(const CGImage& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    unsigned alpha = image.rgba[i + 3];
    for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>((image.rgba[i + c] * alpha + 127) / 255);
    out[i + 3] = static_cast<std::uint8_t>(alpha);
  }
  return out;
}

}  // namespace

CGContext::PixelRect CGContext::PixelRect::intersect(const PixelRect& other) const {
  return {std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1), std::min(y1, other.y1)};
}

CGContext::CGContext(int pixelWidth, int pixelHeight, double scale, bool opaque)
    : width_(std::max(pixelWidth, 0)), height_(std::max(pixelHeight, 0)) {
  pixels_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
  if (opaque) {
    for (std::size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
  }
  state_.sx = state_.sy = scale;
  state_.clip = {0, 0, width_, height_};
}

void CGContext::saveGState() { saved_.push_back(state_); }

void CGContext::restoreGState() {
  if (saved_.empty()) return;
  state_ = saved_.back();
  saved_.pop_back();
}

void CGContext::translateBy(double tx, double ty) {
  state_.tx += state_.sx * tx;
  state_.ty += state_.sy * ty;
}

void CGContext::scaleBy(double sx, double sy) {
  state_.sx *= sx;
  state_.sy *= sy;
}

void CGContext::clip(CGRect rect) { state_.clip = state_.clip.intersect(toPixels(rect)); }

void CGContext::setAlpha(double alpha) { state_.alpha = std::clamp(alpha, 0.0, 1.0); }

void CGContext::setFillColor(CGColor color) { state_.fill = color; }

CGContext::PixelRect CGContext::toPixels(CGRect rect) const {
  double left = state_.tx + state_.sx * rect.x, right = state_.tx + state_.sx * (rect.x + rect.width);
  double top = state_.ty + state_.sy * rect.y, bottom = state_.ty + state_.sy * (rect.y + rect.height);
  auto edge = [](double v) { return static_cast<int>(std::lround(std::clamp(v, -1e9, 1e9))); };
  return {edge(std::min(left, right)), edge(std::min(top, bottom)), edge(std::max(left, right)),
          edge(std::max(top, bottom))};
}

void CGContext::blend(std::uint8_t* target, const double source[4]) {
  double keep = 1 - source[3];
  for (int c = 0; c < 4; ++c) target[c] = toByte(source[c] + target[c] / 255.0 * keep);
}

void CGContext::fill(CGRect rect) {
  PixelRect area = toPixels(rect).intersect(state_.clip);
  if (area.empty()) return;
  double alpha = std::clamp(state_.fill.alpha, 0.0, 1.0) * state_.alpha;
  if (alpha <= 0) return;
  const double source[4] = {std::clamp(state_.fill.red, 0.0, 1.0) * alpha,
                            std::clamp(state_.fill.green, 0.0, 1.0) * alpha,
                            std::clamp(state_.fill.blue, 0.0, 1.0) * alpha, alpha};
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) blend(pixel(x, y), source);
  }
}

void CGContext::draw(const CGImage& image, CGRect rect) {
  PixelRect target = toPixels(rect);
  PixelRect area = target.intersect(state_.clip);
  if (area.empty() || state_.alpha <= 0 || image.width <= 0 || image.height <= 0) return;
  // Scaled premultiplied, so transparent pixels lend no colour to their neighbours.
  std::vector<std::uint8_t> source = premultiplied(image);
  int width = target.x1 - target.x0, height = target.y1 - target.y0;
  // A rectangle far larger than any picture would only exhaust memory.
  if (static_cast<std::int64_t>(width) * height > std::int64_t{kMaxDecodedSide} * kMaxDecodedSide) return;
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * height * 4);
  if (!convertPicture({source.data(), static_cast<std::size_t>(image.width) * 4, image.width, image.height},
                      {scaled.data(), static_cast<std::size_t>(width) * 4, width, height})) {
    return;
  }
  for (int y = area.y0; y < area.y1; ++y) {
    const std::uint8_t* row = scaled.data() + (static_cast<std::size_t>(y - target.y0) * width) * 4;
    for (int x = area.x0; x < area.x1; ++x) {
      const std::uint8_t* s = row + static_cast<std::size_t>(x - target.x0) * 4;
      const double sourcePixel[4] = {s[0] / 255.0 * state_.alpha, s[1] / 255.0 * state_.alpha,
                                     s[2] / 255.0 * state_.alpha, s[3] / 255.0 * state_.alpha};
      blend(pixel(x, y), sourcePixel);
    }
  }
}

CGImageRef CGContext::makeImage() const {
  auto image = CGImage::make(width_, height_);
  for (std::size_t i = 0; i + 3 < pixels_.size(); i += 4) {
    unsigned alpha = pixels_[i + 3];
    image->rgba[i + 3] = static_cast<std::uint8_t>(alpha);
    if (alpha == 0) continue;
    for (int c = 0; c < 3; ++c) {
      image->rgba[i + c] = static_cast<std::uint8_t>(std::min(255u, (pixels_[i + c] * 255u + alpha / 2) / alpha));
    }
  }
  return image;
}

}  // namespace coreimage
