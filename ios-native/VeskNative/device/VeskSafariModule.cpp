/*
 * Opens a web address in the system's in-app browser and settles a promise with the outcome. The
 * address is checked on the calling thread, so a bad one is rejected before anything is queued.
 * The rest runs on the main queue: find the controller to present from, build the browser, apply
 * the tint if it parses, present it, and then check that the presentation was accepted.
 */
#include "device/VeskSafariModule.h"

#include <algorithm>

#include "dispatch/Dispatch.h"
#include "foundation/Scanner.h"
#include "foundation/Text.h"
#include "foundation/URL.h"
#include "jshost/Registry.h"
#include "safariservices/SFSafariViewController.h"
#include "uikit/KeyWindow.h"

namespace vesk::device {
namespace {

// The code is what scripts can branch on; the message beside it is text for people.
constexpr const char* kInvalidUrl = "E_INVALID_URL";
constexpr const char* kInvalidUrlMessage = "无效的网页地址";
constexpr const char* kNoController = "E_NO_VC";
constexpr const char* kNoControllerMessage = "无法获取当前界面窗口";

// Only web pages open: http or https, with a host.
std::optional<foundation::URL> webURL(const std::string& text) {
  // Trimmed first, so an address pasted with surrounding spaces or line breaks can still parse.
  auto url = foundation::URL::parse(foundation::trimWhitespaceAndNewlines(text));
  if (!url || url->host().empty()) return std::nullopt;
  // Schemes are case-insensitive, so "HTTPS" has to pass as well.
  const std::string scheme = foundation::lowercased(url->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return url;
}

std::shared_ptr<uikit::UIViewController> topMostViewController() {
  auto window = uikit::keyWindow(uikit::KeyWindowFallback::foregroundSceneThenAnyWindow);
  // Null when no window is found; openUrl turns that into a rejection.
  return window ? uikit::presentingViewController(*window) : nullptr;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<uikit::UIColor> parseHexColor(std::string_view text) {
  const std::string trimmed = foundation::trimWhitespaceAndNewlines(text);
  std::string_view digits = trimmed;
  if (digits.starts_with("#")) digits.remove_prefix(1);
  // Checked before the scan, because the scanner reads only leading hex digits and would take
  // "12345g" as a shorter number. The length counts bytes, so three-digit short forms and forms
  // with alpha fail too.
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), isHexDigit)) return std::nullopt;
  std::optional<std::uint64_t> value = foundation::Scanner(digits).scanHexInt64();
  if (!value) return std::nullopt;
  // For "#FF8000" the shifts 16, 8 and 0 give 255, 128 and 0, that is 1, about 0.502 and 0.
  auto channel = [&](int shift) { return static_cast<double>((*value >> shift) & 0xFF) / 255.0; };
  return uikit::UIColor{channel(16), channel(8), channel(0), 1};
}

void VeskSafariModule::openUrl(const std::string& urlString, const std::string& tintColorHex,
                               jshost::PromiseResolve resolve, jshost::PromiseReject reject) {
  std::optional<foundation::URL> url = webURL(urlString);
  if (!url) return reject(kInvalidUrl, kInvalidUrlMessage);
  // The parsed address and both promise functions are copied into the block, since openUrl returns
  // before it runs.
  dispatch::mainQueue()->async([url = *url, tintColorHex, resolve, reject] {
    auto presenter = topMostViewController();
    if (!presenter) return reject(kNoController, kNoControllerMessage);
    auto browser = std::make_shared<safariservices::SFSafariViewController>(url);
    // A tint that does not parse is no error; the browser keeps its default colour.
    if (auto tint = parseHexColor(tintColorHex)) browser->setPreferredControlTintColor(tint);
    browser->setDismissButtonStyle(safariservices::SFSafariViewControllerDismissButtonStyle::close);
    // Resolves once the browser is on screen, not when the user closes it.
    presenter->present(browser, true, [resolve] { resolve(true); });
    // A refused presentation never completes; the promise must still settle.
    if (!browser->presentingViewController()) reject(kNoController, kNoControllerMessage);
  });
}

namespace {

const jshost::Binder kBinding{{
    .className = "VeskSafariModule",
    .create = [] { return std::make_shared<VeskSafariModule>(); },
    .methods =
        {
            jshost::method("openUrl:tintColorHex:resolver:rejecter:", &VeskSafariModule::openUrl),
        },
}};

}  // namespace
}  // namespace vesk::device
