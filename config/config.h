#pragma once
// The program's built-in configuration. Everything here is compiled in; nothing is read
// from a file at start. The updater's endpoint and public key are the publisher's and come
// from the build (CMake cache variables TOLVEKOS_UPDATER_ENDPOINT, TOLVEKOS_UPDATER_PUBKEY).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/semver.h"
#include "core/json.h"
#include "core/result.h"

namespace config {

// The program's identity, also its package information at run time.
struct PackageIdentity {
  std::string product_name;      // "TolvekOS"
  std::string main_binary_name;  // "TolvekOS"
  SemVer version;                // 0.1.37
  std::string identifier;        // "com.velmarix.tolvekos"
  std::string description;
  std::string authors;
};

enum class Theme { light, dark };

// The one window the configuration lists. Member names are the keys of a window
// description, so a later reader of such descriptions maps them one to one. Only the keys a
// Linux window can honour are kept; unset optionals leave the choice to the window system.
struct MainWindowSettings {
  std::string label;  // "main"
  bool create = true;  // created by the shell once its event loop is ready
  std::string url;     // "index.html", served from the embedded assets
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  bool dragDropEnabled = false;  // off: drops reach the page's own handlers
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool alwaysOnTop = false;
  bool alwaysOnBottom = false;
  bool visibleOnAllWorkspaces = false;
  bool skipTaskbar = false;
  std::optional<Theme> theme;  // none: follows the desktop's appearance
  bool incognito = false;      // false: cookies and local storage persist
  std::optional<std::string> userAgent;
  bool zoomHotkeysEnabled = false;
  bool javascriptDisabled = false;
  std::optional<bool> devtools;  // none: the shell's own default
};

struct BuildSettings {
  // Development builds load the page from this server instead of the embedded assets.
  std::string dev_url;  // "http://127.0.0.1:43120/"
  // The folder whose files are embedded, relative to the root of the source tree.
  std::string frontend_dist;  // "frontend"
};

struct PackagingSettings {
  std::vector<std::string> icons;
  // Helper programs shipped beside the main executable, as "native/<name>".
  std::vector<std::string> external_bin;
};

// Plugin name -> the settings the plugin reads at start. Exactly "deep-link" and "updater".
using PluginSettings = std::map<std::string, core::Json, std::less<>>;

struct BuiltInConfig {
  PackageIdentity package;
  MainWindowSettings window;
  BuildSettings build;
  PackagingSettings bundle;
  PluginSettings plugins;
};

// Builds the configuration from its constants. Fails only on a faulty build (a version
// that does not parse).
core::Result<BuiltInConfig> make_built_in_config();

}  // namespace config
