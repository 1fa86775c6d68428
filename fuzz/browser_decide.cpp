// A pane's navigation handler decides on addresses that pages make up. Whatever it is given:
// what it lets the pane load is an admitted web page that is no sign-in page, what it hands to
// an outside browser is admitted too, and what it tells the front end carries no query,
// fragment or credentials.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/policy.h"
#include "url/url.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool plain_public(const std::string& address) {
  if (address.empty()) return true;
  auto parsed = url::parse(address);
  return parsed && !parsed->query && !parsed->fragment && parsed->username.empty() && parsed->password.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // An explicit entry, when asked for, is the text after the first line break.
  const std::size_t cut = rest.find('\n');
  const std::string_view address = rest.substr(0, cut);
  const std::string_view entry = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  browser::NavigationInput in;
  in.address = address;
  if (flags & 1) in.entry = entry;
  in.internal_links = flags & 2;
  in.gesture = flags & 4;
  in.history = flags & 8;
  if (flags & 16) in.redirect_of = browser::Standing{(flags & 32) != 0, (flags & 64) != 0};
  const browser::Decision d = browser::decide(in);

  if (d.allow) {
    auto admitted = browser::remote_url(address);
    require(admitted.has_value() && !browser::is_sign_in(*admitted));
  }
  if (d.outside != browser::Browser::none) require(browser::remote_url(d.outside_address).has_value());
  if (d.event) require(plain_public(d.event->url));

  const browser::NewWindowDecision w = browser::decide_new_window(address, flags & 2, flags & 4);
  if (w.outside != browser::Browser::none) require(browser::remote_url(w.outside_address).has_value());
  if (w.new_tab) require(browser::remote_url(*w.new_tab).has_value());

  require(plain_public(browser::public_url(address)));
  return 0;
}
