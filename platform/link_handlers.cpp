/*
 * Decides whether a scheme has a handler by running the configured tool and judging what it
 * prints. The scheme is checked before it becomes part of an argument, and a failure at any step
 * turns into false.
 */
#include "platform/link_handlers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/process.h"
#include "core/text.h"

namespace platform {
namespace {

// The first character must be an ASCII letter, so "1abc" and "-x" fail while "a1+b" passes.
bool is_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !s.empty() && alpha(s.front()) && std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

class XdgLinkHandlers final : public LinkHandlers {
 public:
  explicit XdgLinkHandlers(LinkHandlerSettings settings) : settings_(std::move(settings)) {}

  bool has_handler(std::string_view scheme) override {
    if (!is_scheme(scheme)) return false;
    auto out = core::run_process({.program = settings_.tool,
                                  .args = {"query", "default", "x-scheme-handler/" + std::string(scheme)},
                                  .timeout = std::chrono::seconds(10)});
    if (!out || !out->success()) return false;
    const std::string_view entry = core::trim(out->out);
    // Success alone does not prove a handler, so the trimmed output must be a single line longer
    // than the 8 characters of ".desktop".
    return entry.size() > 8 && entry.ends_with(".desktop") && entry.find('\n') == std::string_view::npos;
  }

 private:
  LinkHandlerSettings settings_;
};

}  // namespace

std::shared_ptr<LinkHandlers> default_link_handlers(LinkHandlerSettings settings) {
  return std::make_shared<XdgLinkHandlers>(std::move(settings));
}

}  // namespace platform
