// Stand-in for UIKit's feedback generators: impact, selection and
// notification. Nothing vibrates; every fire is logged with the generator's
// number, and the live generators are counted (UIKitStandIn.h).
#pragma once

#include <cstdint>

namespace uikit {

enum class UIImpactFeedbackStyle { light, medium, heavy, soft, rigid };
enum class UINotificationFeedbackType { success, warning, error };

class UIFeedbackGenerator {
 public:
  virtual ~UIFeedbackGenerator();
  UIFeedbackGenerator(const UIFeedbackGenerator&) = delete;
  UIFeedbackGenerator& operator=(const UIFeedbackGenerator&) = delete;

  void prepare() { prepared_ = true; }

 protected:
  UIFeedbackGenerator();
  void logFire(const char* kind, const char* style) const;

 private:
  std::uint64_t number_;
  bool prepared_ = false;
};

class UIImpactFeedbackGenerator : public UIFeedbackGenerator {
 public:
  explicit UIImpactFeedbackGenerator(UIImpactFeedbackStyle style) : style_(style) {}
  void impactOccurred() const;

 private:
  UIImpactFeedbackStyle style_;
};

class UISelectionFeedbackGenerator : public UIFeedbackGenerator {
 public:
  void selectionChanged() const;
};

class UINotificationFeedbackGenerator : public UIFeedbackGenerator {
 public:
  void notificationOccurred(UINotificationFeedbackType type) const;
};

}  // namespace uikit
