/*
 * Asks libcurl's URL parser which host a URL names, so the answer follows the parsing rules of the
 * library that makes the transfers. The host comes back percent-decoded and in lower case; a parse
 * failure or an empty host gives none.
 */
#include <curl/curl.h>

#include <cctype>

#include "foundation/URLLoadingHost.h"
#include "foundation/loading/CurlGlobal.h"

namespace foundation {

std::optional<std::string> hostURLLoadingDials(const URL& url) {
  loading::initialiseCurl();
  CURLU* parsed = curl_url();
  std::optional<std::string> host;
  char* text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.absoluteString().c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &text, CURLU_URLDECODE) == CURLUE_OK && text != nullptr && *text != '\0') {
    host = text;
    for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(text);
  curl_url_cleanup(parsed);
  return host;
}

}  // namespace foundation
