// The Bilibili login ticket side of the development service: on the shared
// HTTPS side, reached as "localhost", its ticket path answers a redirect that
// sets development cookies. The app trusts the authority through the PEM file
// written beside the settings; the bundle gets the ticket URL as an initial
// property. Neither the URL's query nor a cookie value is ever told.
#include <fstream>

#include "DevService.h"
#include "VeskSettings.h"
#include "http/TestAuthority.h"

namespace vesk::devservice {
namespace {

using httptest::HttpReply;
using httptest::HttpServer;

constexpr const char* kTicketPath = "/x/passport-login/web/crossDomain";
constexpr const char* kAuthorityFile = "dev-authority.pem";
constexpr const char* kFarFuture = "Expires=Wed, 21 Oct 2099 07:28:00 GMT";

class TicketSide : public DevSide {
 public:
  explicit TicketSide(DevContext& context)
      : https_(context.https), authorityFile_((context.filesFolder / kAuthorityFile).string()) {
    std::ofstream(authorityFile_) << httptest::TestAuthority::shared().certificatePem();
    https_.setReply(kTicketPath, HttpReply::withStatus(302, "")
                                     .withHeader("Set-Cookie", cookie("SESSDATA=dev-session-data"))
                                     .withHeader("Set-Cookie", cookie("bili_jct=dev-csrf"))
                                     .withHeader("Set-Cookie", cookie("DedeUserID=10001"))
                                     .withHeader("Location", origin() + "/"));
    context.log("ticket: at " + origin() + kTicketPath + ", the HTTPS side's authority in " + authorityFile_);
  }

  std::vector<std::pair<std::string, std::string>> settings() const override {
    return {
        {settings::environmentName("ticket_site_domain"), "localhost"},
        {settings::environmentName("ticket_game_domain"), "game.localhost"},
        {settings::environmentName("ticket_short_link_domain"), "short.localhost"},
        {settings::environmentName("ticket_referer_url"), origin() + "/"},
        {settings::environmentName("tls_ca_file"), authorityFile_},
    };
  }

  std::vector<std::pair<std::string, std::string>> initialProps() const override {
    return {{"ticketUrl", origin() + kTicketPath + "?DedeUserID=10001&gourl=%2F&SESSDATA=dev-ticket"}};
  }

 private:
  static std::string cookie(const std::string& pair) { return pair + "; Path=/; " + kFarFuture + "; HttpOnly"; }
  std::string origin() const { return "https://localhost:" + std::to_string(https_.port()); }

  HttpServer& https_;
  std::string authorityFile_;
};

const SideRegistration kTicketSide{"ticket", [](DevContext& context) { return std::make_unique<TicketSide>(context); }};

}  // namespace
}  // namespace vesk::devservice
