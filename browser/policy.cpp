/*
 * Turns an address and the circumstances of a request into a record of what should happen, and
 * leaves acting on it to the caller. The text is parsed first, and the checks then work on the
 * parsed parts. refusal rejects what no pane may load, is_sign_in picks out pages meant for the
 * default browser, and the link policy and the user's part in the request settle the rest. decide
 * and decide_new_window share these checks, while public_url and public_title cut down what is
 * reported.
 */
#include "browser/policy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "core/text.h"
#include "url/form.h"

namespace browser {
namespace {

// Compared with a lowercased host, so entries must be lower case.
constexpr std::array<std::string_view, 8> kSignInHosts = {
    "accounts.google.com", "appleid.apple.com", "login.microsoftonline.com", "login.live.com",
    "account.microsoft.com", "auth0.com", "okta.com", "plaid.com",
};

// The dot is part of the match: "login.example.com" fits, "loginx.example.com" does not.
constexpr std::array<std::string_view, 3> kSignInHostStarts = {"auth.", "login.", "signin."};

constexpr std::array<std::string_view, 14> kSignInSegments = {
    "auth",   "saml",    "oauth",   "login",     "signon",       "oauth2",        "signin",
    "log-in", "sign_in", "sign-in", "authorize", "authenticate", "authorization", "authentication",
};

// Matched with case, unlike hosts and path segments, so "samlrequest" is not a hit.
constexpr std::array<std::string_view, 4> kSignInKeys = {"client_id", "redirect_uri", "code_challenge", "SAMLRequest"};

// Searched for in the lowercased title, so marks must be lower case.
constexpr std::array<std::string_view, 6> kSecretTitleMarks = {"token=", "access_token", "id_token",
                                                               "password", "api_key", "secret="};

constexpr std::size_t kTitleLimit = 160;

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list)
    if (text == item) return true;
  return false;
}

// A domain without its final dots: "localhost." names the same host as "localhost".
std::string_view without_final_dots(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool local_ipv4(const std::uint8_t (&a)[4]) {
  return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

// This machine under any name the parser lets through: loopback and unspecified addresses
// (also IPv4-mapped), and localhost with its subdomains.
bool names_this_machine(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) {
    // inet_pton wants the address without brackets and ending in a null byte, which a string_view
    // does not promise.
    const std::string text(host.substr(1, host.size() - 2));
    std::uint8_t a[16];
    if (::inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
    static constexpr std::uint8_t kZero[16] = {};
    // Fifteen zero bytes and a last byte of 0 or 1; ::2 therefore passes as another machine.
    if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, 12) != 0) return false;
    const std::uint8_t v4[4] = {a[12], a[13], a[14], a[15]};
    return local_ipv4(v4);
  }
  std::uint8_t v4[4];
  const std::string text(host);
  // inet_pton reads only four-part dotted decimal. Forms such as 0x7f.1 are caught because the URL
  // parser has already rewritten them as 127.0.0.1.
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return local_ipv4(v4);
  const std::string_view domain = without_final_dots(host);
  return domain == "localhost" || domain.ends_with(".localhost");
}

bool sign_in_host(std::string_view host) {
  const std::string_view domain = without_final_dots(host);
  for (std::string_view entry : kSignInHosts) {
    if (domain == entry) return true;
    // The character before the suffix must be a dot. "notokta.com" ends with "okta.com", but index
    // 11 - 8 - 1 = 2 holds a "t", so it is no match.
    if (domain.size() > entry.size() && domain.ends_with(entry) && domain[domain.size() - entry.size() - 1] == '.')
      return true;
  }
  for (std::string_view start : kSignInHostStarts)
    if (host.starts_with(start)) return true;
  return false;
}

// The first "url" value of an external-link address's query, admitted.
std::optional<url::Url> external_link_target(const url::Url& link) {
  for (const auto& [key, value] : url::decode_form(link.query.value_or("")))
    if (key == "url") {
      // The first "url" decides even when it is refused; a later, acceptable one is not tried.
      auto admitted = remote_url(value);
      return admitted ? std::optional<url::Url>(std::move(*admitted)) : std::nullopt;
    }
  return std::nullopt;
}

// Why a parsed address may not be loaded in a pane, if it may not.
std::optional<std::string_view> refusal(const url::Url& u) {
  // The scheme is judged before the host, so a custom scheme on localhost is reported as not a web
  // page rather than as a local address.
  if ((u.scheme != "http" && u.scheme != "https") || !u.host || u.host->empty() || !u.username.empty() ||
      !u.password.empty())
    return kNotAWebPage;
  if (names_this_machine(*u.host)) return kLocalAddress;
  return std::nullopt;
}

}  // namespace

core::Result<url::Url> remote_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return core::fail(std::string(kInvalidAddress));
  if (auto refused = refusal(*parsed)) return core::fail(std::string(*refused));
  return parsed;
}

bool is_sign_in(const url::Url& address) {
  const std::string host = core::ascii_lower(address.host.value_or(""));
  if (sign_in_host(host)) return true;
  // Segments are compared as they stand, without percent-decoding, while decode_form decodes the
  // query keys below: "%6Cogin" is missed, "client%5Fid" is found.
  if (!address.opaque_path)
    for (const auto& segment : address.path)
      if (one_of(core::ascii_lower(segment), kSignInSegments)) return true;
  if (address.query)
    for (const auto& [key, value] : url::decode_form(*address.query))
      if (one_of(key, kSignInKeys)) return true;
  return false;
}

std::string public_url(const url::Url& address) {
  url::Url copy = address;
  copy.query.reset();
  copy.fragment.reset();
  copy.username.clear();
  copy.password.clear();
  return copy.href();
}

std::string public_url(std::string_view address) {
  auto parsed = url::parse(address);
  return parsed ? public_url(*parsed) : std::string();
}

std::string public_title(std::string_view title, std::string_view address) {
  if (title.empty()) return {};
  const std::string lower = core::ascii_lower(title);
  for (std::string_view mark : kSecretTitleMarks) {
    if (lower.find(mark) == std::string::npos) continue;
    auto parsed = url::parse(address);
    if (!parsed || !parsed->host || parsed->host->empty()) return "Web page";
    // The host alone, without port or path.
    return *parsed->host;
  }
  return std::string(core::cut_scalars(title, kTitleLimit));
}

Decision decide(const NavigationInput& in) {
  Decision d;
  auto parsed = url::parse(in.address);
  const bool redirect = in.redirect_of.has_value();

  // The link script's addresses: never loaded, acted on only when the user made them.
  if (parsed && (parsed->scheme == kPanelScheme || parsed->scheme == kExternalLinkScheme)) {
    // Returning here leaves the entry unconsumed, the event unset and the standing empty.
    if (!in.gesture || redirect) return d;
    if (parsed->scheme == kPanelScheme) {
      d.panel_toggle = true;
    } else if (auto target = external_link_target(*parsed)) {
      d.outside = Browser::chrome;
      d.outside_address = target->href();
    }
    return d;
  }

  if (redirect) {
    // The redirect's own gesture and the pane's entry are ignored, so the entry remains for the
    // navigation it was stored for.
    d.standing = *in.redirect_of;
  } else {
    // Any navigation that is not a redirect uses up the entry, even one to another address or one
    // refused below.
    d.consume_entry = in.entry.has_value();
    d.standing.explicit_entry = in.history || (in.entry && parsed && *in.entry == parsed->href());
    d.standing.gesture = in.gesture;
  }

  if (!parsed || refusal(*parsed)) {
    d.event = NavigationEvent{"", true, false};
    return d;
  }
  const bool sign_in = is_sign_in(*parsed);
  // A sign-in page never loads in the pane, not even with an explicit entry or under the internal
  // policy.
  if (!sign_in && (d.standing.explicit_entry || in.internal_links)) {
    d.allow = true;
    d.event = NavigationEvent{public_url(*parsed), false, false};
    return d;
  }
  // Outside the pane, but a page's own navigation starts no browser.
  const bool external = d.standing.explicit_entry || d.standing.gesture;
  // Only a sign-in page can get here with explicit_entry set; for other pages the gesture alone
  // decides.
  if (external) {
    d.outside = sign_in ? Browser::default_browser : Browser::chrome;
    d.outside_address = parsed->href();
  }
  d.event = NavigationEvent{public_url(*parsed), true, external};
  return d;
}

NewWindowDecision decide_new_window(std::string_view address, bool internal_links, bool gesture) {
  NewWindowDecision d;
  auto admitted = remote_url(address);
  if (!admitted) return d;
  const bool sign_in = is_sign_in(*admitted);
  if (sign_in || !internal_links) {
    if (gesture) {
      d.outside = sign_in ? Browser::default_browser : Browser::chrome;
      d.outside_address = admitted->href();
    }
    return d;
  }
  // The text as the page gave it, not the serialised form.
  d.new_tab = std::string(address);
  return d;
}

}  // namespace browser
