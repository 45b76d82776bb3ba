/*
 * Holds the constructor of the in-app browser's controller, which passes the URL through a scheme
 * check before storing it.
 */
#include "safariservices/SFSafariViewController.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace safariservices {
namespace {

bool isWebScheme(std::string scheme) {
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "http" || scheme == "https";
}

// Hands back the same URL so that the check can run inside the constructor's initialiser list.
const foundation::URL& requireWebURL(const foundation::URL& url) {
  if (!isWebScheme(url.scheme())) {
    std::fputs("SFSafariViewController: the URL's scheme must be http or https\n", stderr);
    std::abort();
  }
  return url;
}

}  // namespace

SFSafariViewController::SFSafariViewController(foundation::URL url) : url_(requireWebURL(url)) {}

}  // namespace safariservices
