// Stand-in for UIKit's responder: the base of objects that take part in the
// app's event handling, such as the application delegate.
#pragma once

namespace uikit {

class UIResponder {
 public:
  UIResponder() = default;
  virtual ~UIResponder() = default;
  UIResponder(const UIResponder&) = delete;
  UIResponder& operator=(const UIResponder&) = delete;
};

}  // namespace uikit
