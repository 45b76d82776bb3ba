// Stand-in for UIKit's image renderer: a bitmap context of a size in points
// at a scale, current on the calling thread while the drawing actions run.
// Any thread may render.
#pragma once

#include <functional>
#include <memory>

#include "coreimage/CGContext.h"
#include "uikit/CALayer.h"
#include "uikit/UIImage.h"

namespace uikit {

struct UIGraphicsImageRendererFormat {
  double scale = 0;     // 0: the main screen's
  bool opaque = false;  // opaque pictures start black, others transparent
};

class UIGraphicsImageRendererContext {
 public:
  explicit UIGraphicsImageRendererContext(coreimage::CGContext& context) : context_(context) {}
  coreimage::CGContext& cgContext() const { return context_; }
  // With the fill colour set by UIColor's setFill.
  void fill(CGRect rect) const { context_.fill(rect); }

 private:
  coreimage::CGContext& context_;
};

class UIGraphicsImageRenderer {
 public:
  explicit UIGraphicsImageRenderer(CGSize size, UIGraphicsImageRendererFormat format = {});

  // Width and height in pixels are the size times the scale, truncated.
  std::shared_ptr<UIImage> image(const std::function<void(UIGraphicsImageRendererContext&)>& actions) const;

 private:
  CGSize size_;
  UIGraphicsImageRendererFormat format_;
};

// The innermost context being rendered on this thread; null outside actions.
coreimage::CGContext* UIGraphicsGetCurrentContext();

}  // namespace uikit
