#include "config/shell_open.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace config {
namespace {

constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
// The pattern backtracks at most over one \w+ run; these bounds are far above any address.
constexpr std::uint32_t kMatchLimit = 100'000;
constexpr std::uint32_t kDepthLimit = 1'000;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct ContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct DataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

struct OpenMatcher {
  std::unique_ptr<pcre2_code, CodeFree> code;
  std::unique_ptr<pcre2_match_context, ContextFree> context;

  OpenMatcher() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kOpenPattern.data()),
                             kOpenPattern.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset,
                             nullptr));
    context.reset(pcre2_match_context_create(nullptr));
    if (context) {
      pcre2_set_match_limit(context.get(), kMatchLimit);
      pcre2_set_depth_limit(context.get(), kDepthLimit);
    }
  }
};

const OpenMatcher& open_matcher() {
  static const OpenMatcher matcher;
  return matcher;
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
  const OpenMatcher& m = open_matcher();
  if (!m.code || !m.context) return false;
  std::unique_ptr<pcre2_match_data, DataFree> data(
      pcre2_match_data_create_from_pattern(m.code.get(), nullptr));
  if (!data) return false;
  const int rc = pcre2_match(m.code.get(), reinterpret_cast<PCRE2_SPTR>(address.data()),
                             address.size(), 0, 0, data.get(), m.context.get());
  // Negative codes cover no match, invalid UTF-8 and the limits alike: all refuse.
  return rc > 0;
}

std::string_view link_click_script() { return kLinkClickScript; }

}  // namespace config
