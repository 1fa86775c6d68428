#pragma once
// What a browser pane may load and where else an address goes, and the public forms of pane
// addresses and titles that the front end is shown. Pure functions on url/: the pane handlers
// apply them on the main thread, the pane commands on their tasks.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "url/url.h"

namespace browser {

inline constexpr std::string_view kInvalidAddress = "Enter a valid web address";
inline constexpr std::string_view kNotAWebPage = "Only HTTP and HTTPS pages without embedded credentials are allowed";
inline constexpr std::string_view kLocalAddress = "Local app addresses cannot be opened in the browser pane";

// Addresses the link script navigates to; the pane's handler acts on them and never loads them.
inline constexpr std::string_view kPanelScheme = "tolvek-zun-panel";            // "tolvek-zun-panel://toggle"
inline constexpr std::string_view kExternalLinkScheme = "tolvek-external-link";  // "...://open?url=<link>"

// The parsed address a pane may load: http or https with a host and without credentials, and
// no address of this machine (loopback and unspecified IP addresses, localhost and its
// subdomains, with or without a final dot). Fails with one of the three texts above.
core::Result<url::Url> remote_url(std::string_view text);

// A sign-in page: a sign-in provider's host or a subdomain of it, a host beginning "auth.",
// "login." or "signin.", a path segment that is a sign-in word, or a query key of an OAuth or
// SAML request.
bool is_sign_in(const url::Url& address);

// The address without query, fragment, user name and password; "" when it does not parse.
std::string public_url(std::string_view address);
std::string public_url(const url::Url& address);

// A title as the front end may see it: "" stays "", one that looks as if it carries a secret
// becomes the host of `address` (or "Web page"), any other its first 160 characters.
std::string public_title(std::string_view title, std::string_view address);

enum class Browser { none, default_browser, chrome };

// Why a navigation may leave the pane: the front end asked for its address, or the user
// started it.
struct Standing {
  bool explicit_entry = false;
  bool gesture = false;
  bool operator==(const Standing&) const = default;
};

struct NavigationInput {
  std::string_view address;
  // The pane's explicit entry (the serialised address it may load once), if it has one.
  std::optional<std::string_view> entry;
  bool internal_links = true;  // the link policy
  bool gesture = false;
  // Back, forward or reload: the pane's own pages, as if asked for explicitly.
  bool history = false;
  // A server's redirect of an earlier navigation of this standing, which it keeps.
  std::optional<Standing> redirect_of;
};

// The payload of browser-navigation, without the pane id.
struct NavigationEvent {
  std::string url;  // public; "" for a refused address
  bool blocked = false;
  bool external = false;
  bool operator==(const NavigationEvent&) const = default;
};

struct Decision {
  bool allow = false;                    // the pane makes the navigation
  Browser outside = Browser::none;       // the browser that gets outside_address
  std::string outside_address;
  bool consume_entry = false;            // the pane's explicit entry is used up
  std::optional<NavigationEvent> event;  // none for the link script's own addresses
  bool panel_toggle = false;             // zun-panel-toggle
  Standing standing;                     // of this navigation, for a redirect of it
};

// The pane's navigation handler's decision. An outside browser starts only for a navigation
// that has standing (explicit or the user's): one a page makes by itself (a script, a frame)
// that would go outside stays refused in the pane instead, and the link script's addresses
// act only on the user's own gesture.
Decision decide(const NavigationInput& input);

struct NewWindowDecision {
  Browser outside = Browser::none;
  std::string outside_address;
  std::optional<std::string> new_tab;  // browser-new-tab's url: the address in full
};

// A page's request for a new window, which never opens: a new tab of the front end, an outside
// browser (on the user's gesture only), or nothing.
NewWindowDecision decide_new_window(std::string_view address, bool internal_links, bool gesture);

}  // namespace browser
