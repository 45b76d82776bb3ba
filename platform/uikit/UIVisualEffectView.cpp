/*
 * Sizes the content view in the layout pass alone, since the autoresizing mask is only recorded;
 * before that it keeps its initial frame.
 */
#include "uikit/UIVisualEffectView.h"

namespace uikit {

UIVisualEffectView::UIVisualEffectView(std::optional<UIVisualEffect> effect)
    : effect_(std::move(effect)), contentView_(std::make_shared<UIView>()) {
  contentView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  addSubview(contentView_);
}

void UIVisualEffectView::layoutSubviews() { contentView_->setFrame(bounds()); }

}  // namespace uikit
