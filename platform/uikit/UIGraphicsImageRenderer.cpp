/*
 * Renders drawing actions into a fresh bitmap and turns it into an image. While the actions run,
 * the bitmap's context is on top of a per-thread stack, which is how drawing calls without a
 * context argument find their target. Nested renders push their own context and uncover the outer
 * one when they finish.
 */
#include "uikit/UIGraphicsImageRenderer.h"

#include <vector>

#include "uikit/UIScreen.h"

namespace uikit {
namespace {

thread_local std::vector<coreimage::CGContext*> tContexts;

// Current while alive, even when the actions return early.
class CurrentContext {
 public:
  explicit CurrentContext(coreimage::CGContext& context) { tContexts.push_back(&context); }
  ~CurrentContext() { tContexts.pop_back(); }
  CurrentContext(const CurrentContext&) = delete;
  CurrentContext& operator=(const CurrentContext&) = delete;
};

int pixels(double points, double scale) {
  double value = points * scale;
  // 10.5 points at scale 3 make 31.5, so 31 pixels. Results below 1, from a million up, or NaN
  // give 0, which also keeps the cast to int in range.
  return value >= 1 && value < 1e6 ? static_cast<int>(value) : 0;
}

}  // namespace

UIGraphicsImageRenderer::UIGraphicsImageRenderer(CGSize size, UIGraphicsImageRendererFormat format)
    : size_(size), format_(format) {
  // Written as a negation so that NaN is replaced too, along with zero and negative scales.
  if (!(format_.scale > 0)) format_.scale = UIScreen::mainScale();
}

std::shared_ptr<UIImage> UIGraphicsImageRenderer::image(
    const std::function<void(UIGraphicsImageRendererContext&)>& actions) const {
  coreimage::CGContext context(pixels(size_.width, format_.scale), pixels(size_.height, format_.scale), format_.scale,
                               format_.opaque);
  {
    CurrentContext current(context);
    UIGraphicsImageRendererContext rendererContext(context);
    if (actions) actions(rendererContext);
  }
  return std::make_shared<UIImage>(context.makeImage(), format_.scale);
}

coreimage::CGContext* UIGraphicsGetCurrentContext() { return tContexts.empty() ? nullptr : tContexts.back(); }

void UIColor::setFill() const {
  if (auto* context = UIGraphicsGetCurrentContext()) context->setFillColor(cgColor());
}

}  // namespace uikit
