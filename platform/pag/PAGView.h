// Stand-in for the PAG player's animation view, simulated: play() runs for
// the play length (a control; the file is not parsed) times the repeat count,
// then each listener's onAnimationEnd comes on the main queue, unless the
// view was stopped first. A repeat count of 0 (or less) plays for ever.
// Main-thread only, like every view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pag/PAGFile.h"
#include "uikit/UIView.h"

namespace pag {

class PAGView;

class PAGViewListener {
 public:
  virtual ~PAGViewListener() = default;
  virtual void onAnimationEnd(PAGView& view) = 0;
};

class PAGView : public uikit::UIView {
 public:
  explicit PAGView(uikit::CGRect frame);
  ~PAGView() override;

  const std::shared_ptr<PAGFile>& composition() const { return composition_; }
  void setComposition(std::shared_ptr<PAGFile> file) { composition_ = std::move(file); }
  int repeatCount() const { return repeatCount_; }
  void setRepeatCount(int count) { repeatCount_ = count; }

  // Listeners are held weakly; adding one twice keeps one.
  void addListener(const std::shared_ptr<PAGViewListener>& listener);
  void removeListener(const std::shared_ptr<PAGViewListener>& listener);

  // Starts a run; while one runs, play() does nothing.
  void play();
  void stop();
  bool isPlaying() const { return playing_; }
  // Runs started so far.
  int playCount() const { return playCount_; }

 private:
  friend struct ViewControl;  // the controls, in PAGStandIn.h
  // Ends the current run with the listeners of this moment.
  void end();
  // The file, the size and where the view is, for the trace.
  std::string describe() const;

  std::shared_ptr<PAGFile> composition_;
  int repeatCount_ = 1;
  std::vector<std::weak_ptr<PAGViewListener>> listeners_;
  bool playing_ = false;
  int playCount_ = 0;
  std::uint64_t run_ = 0;  // raised by every play and stop, so stale ends do nothing
};

}  // namespace pag
