/*
 * Assembles the program's configuration from constants fixed at compile time. make_built_in_config
 * parses the version first, since that is its only step that reports an error, then fills the
 * package, window, build, bundle and plugin parts from the helpers and literals. The preprocessor
 * check and the static assertions stop a build whose settings are absent or of the wrong form
 * before any of this can run.
 */
#include "config/config.h"

#include <fmt/format.h>

// Publisher settings and the version come from the build (config/CMakeLists.txt),
// which checks their form before they get here.
#if !defined(TOLVEKOS_VERSION) || !defined(TOLVEKOS_UPDATER_ENDPOINT) || \
    !defined(TOLVEKOS_UPDATER_PUBKEY)
#error "TOLVEKOS_VERSION, TOLVEKOS_UPDATER_ENDPOINT and TOLVEKOS_UPDATER_PUBKEY must be defined"
#endif

namespace config {
namespace {

constexpr std::string_view kVersion = TOLVEKOS_VERSION;
constexpr std::string_view kUpdaterEndpoint = TOLVEKOS_UPDATER_ENDPOINT;
constexpr std::string_view kUpdaterPubkey = TOLVEKOS_UPDATER_PUBKEY;

// Base64 of the two-line text form of a minisign public key.
static_assert(kUpdaterPubkey.size() == 152);
// Checks only the two ends of the address; the host and anything between them are free.
static_assert(kUpdaterEndpoint.starts_with("https://") &&
              kUpdaterEndpoint.ends_with("/downloads/latest.json"));

PackageIdentity make_identity(SemVer version) {
  PackageIdentity id;
  id.product_name = "TolvekOS";
  id.main_binary_name = "TolvekOS";
  id.version = std::move(version);
  id.identifier = "com.velmarix.tolvekos";
  id.description = "TolvekOS / Dravik agentic macOS overlay";
  id.authors = "OS contributors";
  return id;
}

MainWindowSettings make_window() {
  MainWindowSettings w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "TolvekOS";
  w.width = 1440.0;
  w.height = 900.0;
  // Every other member keeps its declared default, which is the configured value.
  return w;
}

// Nests each plugin's settings under its name; deep-link becomes
// {"desktop":{"schemes":["tolvekos"]}}. The inner objects are finished before they are moved into
// the outer ones.
PluginSettings make_plugins() {
  PluginSettings plugins;
  core::Json schemes = core::Json::object();
  schemes["schemes"] = core::Json::array({"tolvekos"});
  core::Json deep_link = core::Json::object();
  deep_link["desktop"] = std::move(schemes);
  plugins.emplace("deep-link", std::move(deep_link));
  core::Json updater = core::Json::object();
  updater["endpoints"] = core::Json::array({std::string(kUpdaterEndpoint)});
  updater["pubkey"] = std::string(kUpdaterPubkey);
  updater["requireSignedVersion"] = true;
  plugins.emplace("updater", std::move(updater));
  return plugins;
}

}  // namespace

core::Result<BuiltInConfig> make_built_in_config() {
  auto version = SemVer::parse(kVersion);
  if (!version) {
    return core::fail(fmt::format("built-in version \"{}\": {}", kVersion, version.error()));
  }
  BuiltInConfig c;
  // The parsed version is moved out here, so it must not be read after this line.
  c.package = make_identity(std::move(*version));
  c.window = make_window();
  c.build.dev_url = "http://127.0.0.1:43120/";
  c.build.frontend_dist = "frontend";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_bin = {"native/Selvane", "native/Mirelo"};
  c.plugins = make_plugins();
  return c;
}

}  // namespace config
