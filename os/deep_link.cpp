/*
 * Keeps the latest accepted deep link in one mutex-guarded slot and tells the front end about it.
 * handle_deep_link checks the payload, stores the link, posts the window requests to the main
 * queue and then emits the event. Storing comes before the event, so a listener that takes the
 * link on hearing it finds it there.
 */
#include "os/deep_link.h"

#include <mutex>

#include "config/edition.h"
#include "shell/ipc.h"

namespace os {
namespace {

struct Pending {
  std::mutex mutex;  // a leaf
  std::optional<std::string> link;
};

Pending& PENDING() {
  static Pending slot;
  return slot;
}

// The normalized text of an accepted link, or nothing.
std::optional<std::string> accepted(std::string_view link) {
  // The parse result below is dereferenced directly, which relies on accepts_link turning away
  // text that does not parse.
  if (!config::accepts_link(config::kEdition, link)) return std::nullopt;
  return url::parse(link)->href();
}

// The shell's own window commands, asked as the main page would; replies are dropped.
void bring_main_forward(const shell::AppHandle& app) {
  app.main_queue().post([app] {
    auto view = app.get_webview("main");
    // Looked up again because this runs later, when the window may be gone.
    if (!view || !app.get_window("main")) return;
    for (const char* command : {"plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"}) {
      app.dispatch(shell::Invoke{.command = command,
                                 .args = {{"label", "main"}},
                                 .bytes_payload = false,
                                 .webview = view,
                                 .origin = {},
                                 .reply = shell::Reply([](bool, core::OrderedJson) {})});
    }
  });
}

}  // namespace

void set_pending_link(std::string_view link) {
  auto text = accepted(link);
  if (!text) return;
  auto& slot = PENDING();
  std::lock_guard lock(slot.mutex);
  slot.link = std::move(*text);
}

std::optional<std::string> take_pending_link() {
  auto& slot = PENDING();
  std::lock_guard lock(slot.mutex);
  // Reading and clearing under one lock keeps two takers from getting the same link.
  return std::exchange(slot.link, std::nullopt);
}

void handle_deep_link(const shell::AppHandle& app, const core::OrderedJson& payload) {
  if (!payload.is_array() || payload.empty() || !payload[0].is_string()) return;
  auto text = accepted(payload[0].get<std::string>());
  if (!text) return;
  set_pending_link(*text);
  if (app.get_window("main")) bring_main_forward(app);
  app.emit(kDeepLinkEvent, core::OrderedJson(*text));
}

}  // namespace os
