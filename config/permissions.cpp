/*
 * Expands constant lists of plugin commands into a table from full command key to grants, and
 * answers from that table whether a caller may run a command. Both queries find the key by exact
 * comparison and then test its grants against the caller with one shared helper, so they agree on
 * every answer. A key that is not in the table and a caller that fits no grant are both refused.
 * The queries leave the table as it was built.
 */
#include "config/permissions.h"

#include <algorithm>
#include <span>

namespace config {
namespace {

// Holds views only; the names they point to are constants with static storage, so the views stay
// valid for the whole run.
struct PluginGrants {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

// The main window's capability, resolved to command names. The window list is the window
// default set plus show, set_focus, set_fullscreen and unminimize, which bring the window
// forward and toggle full screen; is_fullscreen is granted by the default set and again by
// its own permission, hence its second, equal grant.
// "shell_version" is the window shell's own version query.
constexpr std::string_view kApp[] = {"version",         "name",
                                     "shell_version",   "identifier",
                                     "bundle_type",     "register_listener",
                                     "remove_listener", "supports_multiple_windows"};
constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view kPath[] = {"resolve_directory", "resolve", "normalize", "join",
                                      "dirname",           "extname", "basename",  "is_absolute"};
constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kMenu[] = {
    "new",         "append",          "prepend",           "insert",
    "remove",      "remove_at",       "items",             "get",
    "popup",       "create_default",  "set_as_app_menu",   "set_as_window_menu",
    "text",        "set_text",        "is_enabled",        "set_enabled",
    "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
    "is_checked",  "set_checked",     "set_icon"};
constexpr std::string_view kTray[] = {
    "new",         "get_by_id",   "remove_by_id",      "set_icon",
    "set_menu",    "set_tooltip", "set_title",         "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
    "set_show_menu_on_left_click"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "webview_position", "webview_size",
                                         "internal_toggle_devtools", "create_webview_window"};
// These 33 entries give 32 keys, since the repeated name lands under a key that already exists.
constexpr std::string_view kWindow[] = {
    "get_all_windows",   "scale_factor",     "inner_position",     "outer_position",
    "inner_size",        "outer_size",       "is_fullscreen",      "is_minimized",
    "is_maximized",      "is_focused",       "is_decorated",       "is_resizable",
    "is_maximizable",    "is_minimizable",   "is_closable",        "is_visible",
    "is_enabled",        "title",            "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top",  "activity_name",    "scene_identifier",   "internal_toggle_maximize",
    "show",              "set_focus",        "set_fullscreen",     "unminimize",
    "is_fullscreen"};
constexpr std::string_view kNotification[] = {
    "is_permission_granted", "request_permission", "notify",      "register_action_types",
    "register_listener",     "remove_listener",    "cancel",      "get_pending",
    "remove_active",         "get_active",         "check_permissions", "show",
    "batch",                 "list_channels",      "delete_channel",    "create_channel",
    "permission_state"};
constexpr std::string_view kUpdater[] = {"check", "download_and_install"};
constexpr std::string_view kProcess[] = {"restart"};
constexpr std::string_view kShell[] = {"open"};
constexpr std::string_view kDeepLink[] = {"get_current"};
constexpr std::string_view kAutostart[] = {"enable", "disable", "is_enabled"};

// A command list grants nothing until it is named here. The plugin name becomes part of the key,
// so equal command names stay apart: "is_enabled" appears as "plugin:menu|is_enabled",
// "plugin:window|is_enabled" and "plugin:autostart|is_enabled".
constexpr PluginGrants kMainWindowGrants[] = {
    {"app", kApp},
    {"event", kEvent},
    {"path", kPath},
    {"image", kImage},
    {"resources", kResources},
    {"menu", kMenu},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
    {"notification", kNotification},
    {"updater", kUpdater},
    {"process", kProcess},
    {"shell", kShell},
    {"deep-link", kDeepLink},
    {"autostart", kAutostart},
};

// This is parsed as a glob pattern. It has no special characters, so it matches just this label,
// with the same case and length.
constexpr std::string_view kMainWindowLabel = "main";

// A fit on either label is enough. The grants built below list window patterns only, so for them
// the window label alone decides, and a web view label of "main" in another window gains nothing.
bool grant_matches(const AllowedCommand& grant, const CallerContext& caller) {
  if (caller.remote_url.has_value()) return false;  // every grant is ExecutionContext::local
  // Returns a predicate bound to one label, so that the window and web view lists can share the
  // same test.
  const auto matches = [](std::string_view label) {
    return [label](const GlobPattern& p) { return p.matches(label); };
  };
  // Searching an empty list gives false, so a grant without patterns of either kind admits nobody;
  // an empty list does not mean "any window".
  return std::any_of(grant.windows.begin(), grant.windows.end(), matches(caller.window_label)) ||
         std::any_of(grant.webviews.begin(), grant.webviews.end(),
                     matches(caller.webview_label));
}

}  // namespace

core::Result<PermissionSet> PermissionSet::for_main_window() {
  PermissionSet set;
  for (const PluginGrants& plugin : kMainWindowGrants) {
    for (std::string_view command : plugin.commands) {
      AllowedCommand grant;
      // A pattern that does not parse ends the whole build with its error, and the partly filled
      // set is dropped.
      grant.windows.push_back(TRY(GlobPattern::parse(kMainWindowLabel)));
      std::string key = "plugin:";
      key += plugin.plugin;
      key += '|';
      key += command;
      // The first use of a key creates an empty list and later ones append to it. A command listed
      // twice therefore keeps both grants, and admit returns both.
      set.allowed_[std::move(key)].push_back(std::move(grant));
    }
  }
  return set;
}

// Returns copies, so the result does not depend on the set staying alive. Grants come back in the
// order they were added.
std::vector<AllowedCommand> PermissionSet::admit(std::string_view command_key,
                                                 const CallerContext& caller) const {
  std::vector<AllowedCommand> kept;
  // The table's transparent comparison lets a string view be looked up without first building a
  // std::string.
  const auto it = allowed_.find(command_key);
  if (it == allowed_.end()) return kept;
  for (const AllowedCommand& grant : it->second) {
    if (grant_matches(grant, caller)) kept.push_back(grant);
  }
  return kept;
}

// Stops at the first grant that fits. Any new condition on a grant belongs in grant_matches;
// placed here alone, it would make the answer differ from admit.
bool PermissionSet::admits(std::string_view command_key, const CallerContext& caller) const {
  const auto it = allowed_.find(command_key);
  if (it == allowed_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const AllowedCommand& grant) { return grant_matches(grant, caller); });
}

}  // namespace config
