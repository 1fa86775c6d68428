/*
 * Lets a command through only when both the view's label and its current address match, and tells
 * a view that cannot be checked from one that shows a foreign page.
 */
#include "imessage/window.h"

#include "url/url.h"

namespace imessage {

core::Status local_window(const std::shared_ptr<shell::WebView>& view) {
  if (!view) return core::fail(kCannotVerifyWindow);
  const std::string address = view->url();
  if (address.empty()) return core::fail(kCannotVerifyWindow);
  static const url::Url own = *url::parse(shell::kLocalOrigin);  // tolvekos://localhost
  auto page = url::parse(address);
  if (!page || view->label() != "main") return core::fail(kNotLocalWindow);
  const bool custom = page->scheme == own.scheme && page->host == own.host;
  const bool web = (page->scheme == "http" || page->scheme == "https") && page->host == own.scheme + ".localhost";
  if (!custom && !web) return core::fail(kNotLocalWindow);
  return {};
}

}  // namespace imessage
