// Stand-in for CoreAnimation's layer: a node of the layer tree with a frame,
// a background colour, an opacity, a hidden flag, bounds masking and a
// corner radius with its curve (recorded, not drawn). Views
// own one each and keep its properties; players and effects add layers of
// their own, which draw nothing here.
#pragma once

#include <memory>
#include <vector>

#include "coreimage/CGContext.h"
#include "coreimage/CGGeometry.h"

namespace uikit {

using coreimage::CGPoint;
using coreimage::CGRect;
using coreimage::CGSize;

// Components from 0 to 1; the default is clear.
struct UIColor {
  double red = 0, green = 0, blue = 0, alpha = 0;
  static UIColor black() { return {0, 0, 0, 1}; }
  static UIColor clear() { return {}; }
  bool operator==(const UIColor&) const = default;
  coreimage::CGColor cgColor() const { return {red, green, blue, alpha}; }
  // Becomes the fill colour of the current image context, if any.
  void setFill() const;
};

enum class CALayerCornerCurve { circular, continuous };

// Main-thread only, like CoreAnimation's implicit transactions.
class CALayer : public std::enable_shared_from_this<CALayer> {
 public:
  CALayer() = default;
  virtual ~CALayer() = default;
  CALayer(const CALayer&) = delete;
  CALayer& operator=(const CALayer&) = delete;

  const CGRect& frame() const { return frame_; }
  void setFrame(CGRect frame) { frame_ = frame; }
  CGRect bounds() const { return {0, 0, frame_.width, frame_.height}; }
  const UIColor& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(UIColor color) { backgroundColor_ = color; }
  double opacity() const { return opacity_; }
  void setOpacity(double opacity) { opacity_ = opacity; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool masks) { masksToBounds_ = masks; }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius) { cornerRadius_ = radius; }
  CALayerCornerCurve cornerCurve() const { return cornerCurve_; }
  void setCornerCurve(CALayerCornerCurve curve) { cornerCurve_ = curve; }

  void addSublayer(const std::shared_ptr<CALayer>& layer);
  void removeFromSuperlayer();
  CALayer* superlayer() const { return superlayer_; }
  const std::vector<std::shared_ptr<CALayer>>& sublayers() const { return sublayers_; }

  // Draws the tree into the context at its bounds: each visible layer fills
  // its frame with its background colour at its opacity times its
  // ancestors', then its sublayers follow in order. Hidden layers and layers
  // at opacity 0 are skipped with their sublayers; masking layers clip theirs.
  void render(coreimage::CGContext& context) const;

 private:
  void renderTree(coreimage::CGContext& context, double inheritedOpacity) const;

  CGRect frame_;
  UIColor backgroundColor_;
  double opacity_ = 1;
  bool hidden_ = false;
  bool masksToBounds_ = false;
  double cornerRadius_ = 0;
  CALayerCornerCurve cornerCurve_ = CALayerCornerCurve::circular;
  CALayer* superlayer_ = nullptr;
  std::vector<std::shared_ptr<CALayer>> sublayers_;
};

}  // namespace uikit
