// Stand-in for QuickLook's preview controller. It previews files by their
// extension, from a default list a control may replace. Its data source and
// delegate are held weakly, as on the phone. Main-thread only.
#pragma once

#include <memory>

#include "foundation/URL.h"
#include "uikit/UIViewController.h"

namespace quicklook {

class QLPreviewController;

class QLPreviewControllerDataSource {
 public:
  virtual ~QLPreviewControllerDataSource() = default;
  virtual int numberOfPreviewItems(QLPreviewController& controller) = 0;
  virtual foundation::URL previewItemAt(QLPreviewController& controller, int index) = 0;
};

class QLPreviewControllerDelegate {
 public:
  virtual ~QLPreviewControllerDelegate() = default;
  // After the preview left the screen, on the main queue.
  virtual void previewControllerDidDismiss(QLPreviewController& controller) { (void)controller; }
};

class QLPreviewController : public uikit::UIViewController {
 public:
  // By the URL's extension, whatever its case; the file is not opened.
  static bool canPreview(const foundation::URL& url);

  std::shared_ptr<QLPreviewControllerDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(const std::shared_ptr<QLPreviewControllerDataSource>& dataSource) { dataSource_ = dataSource; }
  std::shared_ptr<QLPreviewControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<QLPreviewControllerDelegate>& delegate) { delegate_ = delegate; }

 private:
  std::weak_ptr<QLPreviewControllerDataSource> dataSource_;
  std::weak_ptr<QLPreviewControllerDelegate> delegate_;
};

}  // namespace quicklook
