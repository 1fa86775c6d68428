/*
 * Checks the built-in configuration value by value, then the startup context that carries it. The
 * configuration tests start from built(), which makes a fresh copy for each and reports a failed
 * build as a test failure. base64_decode serves the updater key test, which unwraps two layers of
 * encoding. The last test passes the fixture table to build_context and compares the pieces it
 * returns with one another and with fixed values.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "config/context.h"
#include "core/base64.h"

namespace config {

const AssetTable& testdata_assets();

namespace {

// On failure the default configuration comes back, so the tests report wrong fields instead of
// reading an absent value.
BuiltInConfig built() {
  auto c = make_built_in_config();
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(BuiltInConfig{});
}

std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives 3, and taking off its two
  // "=" leaves the one real byte.
  const auto padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

TEST(BuiltInConfig, Identity) {
  const PackageIdentity id = built().package;
  EXPECT_EQ(id.product_name, "TolvekOS");
  EXPECT_EQ(id.main_binary_name, "TolvekOS");
  EXPECT_EQ(id.identifier, "com.velmarix.tolvekos");
  EXPECT_EQ(id.description, "TolvekOS / Dravik agentic macOS overlay");
  EXPECT_EQ(id.authors, "OS contributors");
  EXPECT_EQ(id.version.to_string(), "0.1.37");
  EXPECT_TRUE(id.version.pre_release.empty() && id.version.build.empty());
  // The built version must sort strictly between its neighbours, so comparison is checked as well
  // as text.
  EXPECT_GT(id.version, *SemVer::parse("0.1.36"));
  EXPECT_LT(id.version, *SemVer::parse("0.1.38"));
  EXPECT_LT(id.version, *SemVer::parse("0.2.0"));
}

// Pins the members make_window leaves alone too, so a changed default in the header fails here.
TEST(BuiltInConfig, MainWindow) {
  const MainWindowSettings w = built().window;
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "TolvekOS");
  EXPECT_EQ(w.width, 1440.0);
  EXPECT_EQ(w.height, 900.0);
  EXPECT_FALSE(w.x || w.y || w.minWidth || w.minHeight || w.maxWidth || w.maxHeight);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.dragDropEnabled);  // drops go to the page
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized);
  EXPECT_TRUE(w.focus && w.focusable && w.visible && w.decorations && w.shadow);
  EXPECT_FALSE(w.transparent || w.alwaysOnTop || w.alwaysOnBottom || w.visibleOnAllWorkspaces ||
               w.skipTaskbar);
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_FALSE(w.incognito);
  // devtools tests as true when it holds any value, even false, so this requires it to be unset.
  EXPECT_FALSE(w.userAgent || w.devtools);
  EXPECT_FALSE(w.zoomHotkeysEnabled || w.javascriptDisabled);
}

TEST(BuiltInConfig, BuildAndPackaging) {
  const BuiltInConfig c = built();
  EXPECT_EQ(c.build.dev_url, "http://127.0.0.1:43120/");
  EXPECT_EQ(c.build.frontend_dist, "frontend");
  EXPECT_EQ(c.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_bin, (std::vector<std::string>{"native/Selvane", "native/Mirelo"}));
}

TEST(BuiltInConfig, PluginSettingsHoldExactlyDeepLinkAndUpdater) {
  const PluginSettings p = built().plugins;
  std::set<std::string> keys;
  for (const auto& [name, value] : p) keys.insert(name);
  EXPECT_EQ(keys, (std::set<std::string>{"deep-link", "updater"}));

  // Comparing whole values also fails on an extra member.
  EXPECT_EQ(p.at("deep-link"), core::Json::parse(R"({"desktop":{"schemes":["tolvekos"]}})"));

  const core::Json& u = p.at("updater");
  EXPECT_EQ(u.size(), 3u);
  EXPECT_EQ(u.at("requireSignedVersion"), true);
  ASSERT_TRUE(u.at("endpoints").is_array());
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  const std::string endpoint = u.at("endpoints")[0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/downloads/latest.json")) << endpoint;
  EXPECT_FALSE(u.contains("allowDowngrades"));
}

TEST(BuiltInConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string pubkey = built().plugins.at("updater").at("pubkey").get<std::string>();
  ASSERT_EQ(pubkey.size(), 152u);
  const std::string text = base64_decode(pubkey);
  // "untrusted comment: ...\n" then the key line: base64 of "Ed", an 8-byte id, 32 key bytes.
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
  std::string key_line = text.substr(newline + 1);
  // The final newline is optional, but a third line is not accepted.
  if (key_line.ends_with('\n')) key_line.pop_back();
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  const std::string key = base64_decode(key_line);
  // 2 + 8 + 32 bytes, matching the layout above.
  ASSERT_EQ(key.size(), 42u) << key_line;
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(StartupContext, CarriesEveryPiece) {
  const StartupContext ctx = build_context(testdata_assets());
  EXPECT_EQ(ctx.identity.identifier, "com.velmarix.tolvekos");
  EXPECT_EQ(ctx.config.package.identifier, ctx.identity.identifier);
  EXPECT_EQ(ctx.identity.version, ctx.config.package.version);
  EXPECT_EQ(ctx.permissions.allowed().size(), 122u);
  EXPECT_TRUE(ctx.assets.get("/index.html").has_value());
  EXPECT_EQ(ctx.icon.width, 32u);
  EXPECT_EQ(ctx.icon.height, 32u);
  // 32 * 32 pixels of 4 bytes; asserted because the lines below index into it.
  ASSERT_EQ(ctx.icon.rgba.size(), 4096u);
  // The icon has transparent corners and an opaque middle.
  EXPECT_EQ(ctx.icon.rgba[3], 0);
  // Alpha byte of the pixel at row 16, column 16: 528 * 4 + 3 = 2115.
  EXPECT_EQ(ctx.icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
}  // namespace config
