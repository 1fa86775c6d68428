/*
 * Decides which addresses may be opened outside the program and supplies the page script that
 * sends link clicks there. The two work separately: the script filters by scheme in the page, and
 * shell_open_allowed applies the stricter pattern to an address it is given.
 */
#include "config/shell_open.h"

#include "core/regex.h"

namespace config {
namespace {

// The final .+ needs a character of its own, which \w+ gives back if it must: "tel:55" matches,
// "tel:5" does not.
constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The pattern backtracks at most over one \w+ run; these bounds are far above any address.
const core::Regex* open_matcher() {
  // Compiled once, on the first call. A failed compile is kept too, so every later check gets a
  // null matcher and refuses.
  static const auto compiled =
      core::Regex::compile(kOpenPattern, {.jit = false, .match_limit = 100'000, .depth_limit = 1'000});
  return compiled ? &*compiled : nullptr;
}

constexpr std::string_view kLinkClickScript = R"JS((function () {
  'use strict';
  if (window.__TOLVEKOS_LINKS__) return;
  Object.defineProperty(window, '__TOLVEKOS_LINKS__', { value: true });
  var outside = /^(https?:\/\/|mailto:|tel:)/i;
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented) return;
    var start = event.target;
    if (!start || typeof start.closest !== 'function') start = start && start.parentElement;
    var link = start && start.closest('a[href]');
    if (!link || typeof link.href !== 'string') return;
    if (String(link.target).toLowerCase() !== '_blank') return;
    var address = link.href;
    if (!outside.test(address)) return;
    event.preventDefault();
    var bridge = window.__TOLVEKOS__;
    if (bridge && typeof bridge.invoke === 'function') {
      Promise.resolve(bridge.invoke('plugin:shell|open', { path: address })).catch(function () {});
    }
  });
})();
)JS";

}  // namespace

bool shell_open_allowed(std::string_view address) {
  if (address.empty() || address.find('\0') != std::string_view::npos) return false;
  const core::Regex* matcher = open_matcher();
  // Invalid UTF-8 and the limits refuse as no match does.
  return matcher && matcher->contains(address);
}

std::string_view link_click_script() { return kLinkClickScript; }

}  // namespace config
