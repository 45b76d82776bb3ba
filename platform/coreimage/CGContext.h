// Stand-in for a CoreGraphics bitmap context: premultiplied RGBA pixels, a
// transform of scale and translation, a rectangular clip, a global alpha and
// a fill colour, saved and restored as a stack. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "coreimage/CGGeometry.h"
#include "coreimage/CGImage.h"

namespace coreimage {

// Components from 0 to 1, not premultiplied.
struct CGColor {
  double red = 0, green = 0, blue = 0, alpha = 0;
};

class CGContext {
 public:
  // `scale` pixels a point; transparent at first, or opaque black.
  CGContext(int pixelWidth, int pixelHeight, double scale, bool opaque);

  int pixelWidth() const { return width_; }
  int pixelHeight() const { return height_; }

  void saveGState();
  void restoreGState();
  void translateBy(double tx, double ty);
  void scaleBy(double sx, double sy);
  // Narrows the clip to `rect`, in the current coordinates.
  void clip(CGRect rect);
  // Multiplies what is drawn from now on; 0 to 1.
  void setAlpha(double alpha);
  void setFillColor(CGColor color);

  // Source-over, whole pixels: a rectangle's edges are rounded to pixels.
  void fill(CGRect rect);
  // Scales the image into the rectangle with libswscale.
  void draw(const CGImage& image, CGRect rect);

  // Straight RGBA, as images are.
  CGImageRef makeImage() const;

 private:
  struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    PixelRect intersect(const PixelRect& other) const;
  };
  struct State {
    double sx = 1, sy = 1, tx = 0, ty = 0;
    PixelRect clip;
    double alpha = 1;
    CGColor fill;
  };

  PixelRect toPixels(CGRect rect) const;
  std::uint8_t* pixel(int x, int y) { return pixels_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4; }
  // `premultiplied` components from 0 to 1.
  void blend(std::uint8_t* target, const double premultiplied[4]);

  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
  State state_;
  std::vector<State> saved_;
};

}  // namespace coreimage
