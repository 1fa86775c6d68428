#pragma once
// What every browser pane is built from, and the state all panes share: the link policy, the
// explicit-navigation entries, the outside browsers, the link script and the pane handlers.
//
// Process-wide state (one accessor in panes.cpp): the link policy is an atomic, internal at
// start; the entries sit behind one lock, a leaf, held only around one insertion, lookup or
// removal.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/launcher.h"
#include "shell/app.h"

namespace browser {

inline constexpr std::string_view kExternalFailed = "The external browser could not be opened";

// A pane's web view is labelled with this and its id.
inline constexpr std::string_view kPaneLabelPrefix = "browser-";

// Desktop entries of the Chrome the panes hand links to, the first one installed.
inline constexpr std::string_view kChromeEntries[] = {"google-chrome.desktop", "chromium.desktop"};

struct Settings {
  // Opens the outside browsers: the desktop's default one, and Chrome by its entry.
  std::shared_ptr<platform::Launcher> launcher;
  // How long browser_status waits for the main thread to read a pane.
  std::chrono::milliseconds status_wait{2000};
};

// The link policy: true keeps links in the panes, false sends those not asked for explicitly
// to Chrome. Not stored; internal again at every start.
bool internal_links();
void set_internal_links(bool internal);

// The one address a pane may load once whatever the policy, by pane id; a newer entry
// replaces the older.
void allow_explicit_navigation(std::string_view id, std::string address);
std::optional<std::string> explicit_navigation(std::string_view id);
// Removes the pane's entry if it still holds `seen` (a newer one stays for its navigation).
void consume_explicit_navigation(std::string_view id, std::string_view seen);
void forget_explicit_navigation(std::string_view id);

// Hands the address to the desktop's default browser, or to Chrome, and waits for the launch;
// any failure is kExternalFailed.
core::Status open_external(platform::Launcher& launcher, const std::string& address, bool chrome);

// Run in the top frame of every pane page before the page's own scripts: the "Open
// externally" menu of links and Alt+Space for the agent panel.
std::string_view link_script();

// The navigation, new-window and title handlers of the pane `id` (label "browser-<id>"),
// which report to the main window as browser-navigation, browser-new-tab, browser-title and
// zun-panel-toggle.
shell::ChildViewHandlers pane_handlers(const shell::AppHandle& app, std::string id,
                                       std::shared_ptr<platform::Launcher> launcher);

}  // namespace browser
