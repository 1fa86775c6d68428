/*
 * Connects a pane's web view callbacks to the decisions made in policy.cpp and carries those
 * decisions out. For a navigation, the handler gathers the pane's entry, the link policy and, for
 * a redirect, the remembered standing, and passes them to decide. It then removes a used entry,
 * starts an outside browser, emits events to the main window and answers whether the page may
 * load. An entry must be stored before the navigation it is meant for, because the handler looks
 * it up at that moment.
 */
#include "browser/panes.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "browser/link_script.h"
#include "browser/policy.h"

namespace browser {
namespace {

struct PaneState {
  std::atomic<bool> internal_links{true};
  std::mutex mutex;  // a leaf
  // The transparent comparator lets find take a string_view without building a string key.
  std::map<std::string, std::string, std::less<>> explicit_navigations;
};

PaneState& pane_state() {
  static PaneState state;
  return state;
}

void open_outside(platform::Launcher& launcher, Browser browser, const std::string& address) {
  if (browser == Browser::none) return;
  // Nobody is told of a failure: the page just stays where it was.
  (void)open_external(launcher, address, browser == Browser::chrome);
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data.
bool internal_links() { return pane_state().internal_links.load(std::memory_order_relaxed); }

void set_internal_links(bool internal) { pane_state().internal_links.store(internal, std::memory_order_relaxed); }

void allow_explicit_navigation(std::string_view id, std::string address) {
  auto& state = pane_state();
  std::lock_guard lock(state.mutex);
  state.explicit_navigations.insert_or_assign(std::string(id), std::move(address));
}

std::optional<std::string> explicit_navigation(std::string_view id) {
  auto& state = pane_state();
  std::lock_guard lock(state.mutex);
  auto it = state.explicit_navigations.find(id);
  if (it == state.explicit_navigations.end()) return std::nullopt;
  // Returned as a copy, since the stored string may be replaced or erased once the lock is
  // released.
  return it->second;
}

void consume_explicit_navigation(std::string_view id, std::string_view seen) {
  auto& state = pane_state();
  std::lock_guard lock(state.mutex);
  auto it = state.explicit_navigations.find(id);
  // The lock is free between the handler's lookup and this call. If the handler read A and another
  // thread then stored B, `seen` is A and B stays.
  if (it != state.explicit_navigations.end() && it->second == seen) state.explicit_navigations.erase(it);
}

void forget_explicit_navigation(std::string_view id) {
  auto& state = pane_state();
  std::lock_guard lock(state.mutex);
  if (auto it = state.explicit_navigations.find(id); it != state.explicit_navigations.end())
    state.explicit_navigations.erase(it);
}

core::Status open_external(platform::Launcher& launcher, const std::string& address, bool chrome) {
  if (!chrome) {
    if (!launcher.open(address, platform::Wait::started)) return core::fail(std::string(kExternalFailed));
    return {};
  }
  const auto apps = launcher.applications();
  // The outer loop follows the preference order, so google-chrome wins over chromium however the
  // launcher lists them. If the chosen one fails to start, the next is not tried.
  for (std::string_view id : kChromeEntries)
    for (const auto& app : apps)
      if (app.id == id) {
        if (!launcher.open_with(app.entry, address)) return core::fail(std::string(kExternalFailed));
        return {};
      }
  return core::fail(std::string(kExternalFailed));
}

std::string_view link_script() { return generated::kLinkScript; }

shell::ChildViewHandlers pane_handlers(const shell::AppHandle& app, std::string id,
                                       std::shared_ptr<platform::Launcher> launcher) {
  shell::ChildViewHandlers handlers;
  // The standing of the pane's last navigation, which a server's redirect of it keeps.
  auto last = std::make_shared<Standing>();
  handlers.navigation = [app, id, launcher, last](const shell::NavigationRequest& n) {
    // Must outlive decide, because input.entry is only a view of this string.
    const std::optional<std::string> entry = explicit_navigation(id);
    NavigationInput input;
    input.address = n.url;
    if (entry) input.entry = *entry;
    input.internal_links = internal_links();
    input.gesture = n.user_gesture;
    input.history = n.history;
    // Before any navigation has been decided, this is a standing with both flags false.
    if (n.redirect) input.redirect_of = *last;
    const Decision d = decide(input);
    // decide sets consume_entry only when it was given an entry, so `entry` has a value here.
    if (d.consume_entry) consume_explicit_navigation(id, *entry);
    *last = d.standing;
    open_outside(*launcher, d.outside, d.outside_address);
    if (d.panel_toggle) app.emit_to("main", "zun-panel-toggle", nullptr);
    if (d.event) {
      core::OrderedJson payload;
      payload["id"] = id;
      payload["url"] = d.event->url;
      payload["blocked"] = d.event->blocked;
      payload["external"] = d.event->external;
      app.emit_to("main", "browser-navigation", std::move(payload));
    }
    return d.allow;
  };
  handlers.new_window = [app, id, launcher](const shell::NavigationRequest& n) {
    const NewWindowDecision d = decide_new_window(n.url, internal_links(), n.user_gesture);
    open_outside(*launcher, d.outside, d.outside_address);
    if (d.new_tab) {
      core::OrderedJson payload;
      payload["sourceId"] = id;
      payload["url"] = *d.new_tab;
      app.emit_to("main", "browser-new-tab", std::move(payload));
    }
  };
  handlers.title = [app, id](const std::string& title) {
    // Without a snapshot the address is empty, and a title that carries a secret mark then becomes
    // "Web page".
    auto shown = app.view_snapshot(std::string(kPaneLabelPrefix) + id);
    const std::string address = shown ? public_url(shown->url) : std::string();
    core::OrderedJson payload;
    payload["id"] = id;
    payload["title"] = public_title(title, address);
    app.emit_to("main", "browser-title", std::move(payload));
  };
  return handlers;
}

}  // namespace browser
