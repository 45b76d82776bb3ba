#include "LinkingHandler.h"

#include "appframework/AppFrameworkStandIn.h"

namespace appframework {
namespace {

struct LinkingState {
  standin::LinkingAnswers answers;
  standin::LinkingReceived received;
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
  // Kept, not called: the restoration handler runs only if whoever reads the record calls it.
  state().received.restorationHandlers.push_back(std::move(restorationHandler));
  return state().answers.continueUserActivity;
}

namespace standin {

void setLinkingAnswers(LinkingAnswers answers) { state().answers = answers; }

const LinkingReceived& linkingReceived() { return state().received; }

// Clears answers and records together; a reference from linkingReceived stays valid but then shows
// empty lists.
void resetLinking() { state() = LinkingState(); }

}  // namespace standin
}  // namespace appframework
