#include "LinkingHandler.h"

namespace appframework {
namespace {

struct LinkingState {
  LinkingHandler::Answers answers;
  LinkingHandler::Received received;
};

LinkingState& state() {
  static auto* linking = new LinkingState();
  return *linking;
}

}  // namespace

bool LinkingHandler::openURL(uikit::UIApplication&, const foundation::URL& url, const uikit::OpenURLOptions&) {
  state().received.urls.push_back(url);
  return state().answers.openURL;
}

bool LinkingHandler::continueUserActivity(uikit::UIApplication&, const foundation::UserActivity& activity,
                                          uikit::RestorationHandler restorationHandler) {
  state().received.activities.push_back(activity);
  state().received.restorationHandlers.push_back(std::move(restorationHandler));
  return state().answers.continueUserActivity;
}

void LinkingHandler::setAnswers(Answers answers) { state().answers = answers; }

const LinkingHandler::Received& LinkingHandler::received() { return state().received; }

void LinkingHandler::reset() { state() = LinkingState(); }

}  // namespace appframework
