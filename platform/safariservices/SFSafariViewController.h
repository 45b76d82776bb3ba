// Stand-in for SafariServices' in-app browser: a view controller for one web
// page, with a control tint and a dismiss button style. No page is loaded;
// tests read what it was given.
#pragma once

#include <optional>

#include "foundation/URL.h"
#include "uikit/UIViewController.h"

namespace safariservices {

enum class SFSafariViewControllerDismissButtonStyle { done, close, cancel };

// Main-thread only, like UIKit.
class SFSafariViewController : public uikit::UIViewController {
 public:
  // Aborts the program, as the real one does, for a URL whose scheme is not
  // http or https.
  explicit SFSafariViewController(foundation::URL url);

  const foundation::URL& url() const { return url_; }
  // None: the system tint.
  const std::optional<uikit::UIColor>& preferredControlTintColor() const { return preferredControlTintColor_; }
  void setPreferredControlTintColor(std::optional<uikit::UIColor> color) { preferredControlTintColor_ = color; }
  SFSafariViewControllerDismissButtonStyle dismissButtonStyle() const { return dismissButtonStyle_; }
  void setDismissButtonStyle(SFSafariViewControllerDismissButtonStyle style) { dismissButtonStyle_ = style; }

 private:
  foundation::URL url_;
  std::optional<uikit::UIColor> preferredControlTintColor_;
  SFSafariViewControllerDismissButtonStyle dismissButtonStyle_ = SFSafariViewControllerDismissButtonStyle::done;
};

}  // namespace safariservices
