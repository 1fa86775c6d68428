/*
 * Pins down what the glob matcher, the main window's permission table and the check on addresses
 * to open accept and refuse. Most tests run a table of inputs with expected answers and print the
 * failing input. The permission tests share a fixture that builds a fresh set for each test and
 * puts each query to both lookup methods. Exact counts of keys and grants make an added or dropped
 * command fail here, so a deliberate change to the command lists needs these numbers changed too.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

#include "config/glob.h"
#include "config/shell_open.h"

namespace config {
namespace {

// Covers whole-text matching, empty patterns and texts, backtracking over stars, and the special
// places of "]", "-" and "!" in brackets.
TEST(GlobPattern, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Two rows aim at the retry logic. "a*b*c" refuses "aXXcYYb" because no "c" follows the "b", and
  // "*a" refuses the long run of "a" because the text ends in "b", after the star has been tried
  // at every position.
  const Case cases[] = {
      {"main", "main", true},         {"main", "Main", false},     {"main", "main2", false},
      {"main", "mai", false},         {"", "", true},              {"", "a", false},
      {"*", "", true},                {"*", "anything", true},     {"pane-*", "pane-7", true},
      {"pane-*", "pane", false},      {"*-view", "a-b-view", true}, {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXcYYb", false},    {"**x", "abx", true},        {"?", "", false},
      {"?ain", "main", true},         {"m??n", "main", true},      {"m??n", "man", false},
      {"[mn]ain", "nain", true},      {"[mn]ain", "rain", false},  {"w[0-9]", "w5", true},
      {"w[0-9]", "wx", false},        {"w[!0-9]", "wx", true},     {"w[!0-9]", "w5", false},
      {"[]]", "]", true},             {"[!]]", "]", false},        {"[a-]", "-", true},
      {"[-a]", "-", true},            {"[*]", "*", true},          {"[*]", "x", false},
      {"*a", "aaaaaaaaaaaaaaaaaaaab", false},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::parse(c.pattern);
    // Stops the test on a parse failure, since the next line reads the parsed value.
    ASSERT_TRUE(p.has_value()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// In "[]" the bracket counts as a member of the set, which is then never closed. "[z-a]" is closed
// properly and fails for its reversed range alone.
TEST(GlobPattern, RefusesBrokenPatterns) {
  for (const char* bad : {"[", "[abc", "main[", "[!", "[]", "[z-a]"}) {
    EXPECT_FALSE(GlobPattern::parse(bad).has_value()) << bad;
  }
}

// Gives each test its own set, built by the same function the program uses.
class MainWindowPermissions : public ::testing::Test {
 protected:
  // The building is done here because a fatal assertion needs a function returning void; when it
  // fails in SetUp, the test body is not run.
  void SetUp() override {
    auto built = PermissionSet::for_main_window();
    ASSERT_TRUE(built.has_value()) << built.error();
    set_ = std::move(*built);
  }
  // Asks admit and admits the same question and reports any difference, so each test that calls
  // this also checks that the two agree.
  bool admitted(std::string_view key, const CallerContext& caller) const {
    const bool granted = !set_.admit(key, caller).empty();
    EXPECT_EQ(set_.admits(key, caller), granted) << key;
    return granted;
  }
  // A local page in the main window: no remote address, and both labels equal to "main".
  static constexpr CallerContext kMain{std::nullopt, "main", "main"};
  PermissionSet set_;
};

TEST_F(MainWindowPermissions, AdmitsAndRefusesFromMain) {
  struct Case {
    const char* key;
    bool admitted;
  };
  // Refused rows sit beside granted ones of the same plugin, such as "download" next to
  // "download_and_install", to show that a grant covers one command and not its relatives or the
  // whole plugin.
  const Case cases[] = {
      {"plugin:window|show", true},
      {"plugin:window|set_focus", true},
      {"plugin:window|unminimize", true},
      {"plugin:window|set_fullscreen", true},
      {"plugin:window|is_fullscreen", true},
      {"plugin:window|title", true},
      {"plugin:window|hide", false},
      {"plugin:window|close", false},
      {"plugin:window|create", false},
      {"plugin:window|set_size", false},
      {"plugin:window|start_dragging", false},
      {"plugin:updater|check", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:updater|download", false},
      {"plugin:updater|install", false},
      {"plugin:process|restart", true},
      {"plugin:process|exit", false},
      {"plugin:shell|open", true},
      {"plugin:shell|execute", false},
      {"plugin:shell|spawn", false},
      {"plugin:shell|kill", false},
      {"plugin:shell|stdin_write", false},
      {"plugin:global-shortcut|register", false},
      {"plugin:global-shortcut|register_all", false},
      {"plugin:global-shortcut|unregister", false},
      {"plugin:global-shortcut|unregister_all", false},
      {"plugin:global-shortcut|is_registered", false},
      {"plugin:log|log", false},
      {"plugin:deep-link|get_current", true},
      {"plugin:deep-link|register", false},
      {"plugin:deep-link|is_registered", false},
      {"plugin:app|version", true},
      {"plugin:app|exit", false},
      {"plugin:app|app_hide", false},
      {"plugin:app|set_dock_visibility", false},
      {"plugin:webview|create_webview_window", true},
      {"plugin:webview|create_webview", false},
      {"plugin:webview|print", false},
      {"plugin:webview|clear_all_browsing_data", false},
      {"plugin:notification|notify", true},
      {"plugin:autostart|enable", true},
      {"plugin:menu|popup", true},
      {"plugin:tray|set_icon", true},
      // Keys are exact: no case folding, no prefix or blank tolerance.
      {"plugin:window|Show", false},
      {"plugin:window|show ", false},
      {"plugin:window|", false},
      {"window|show", false},
      {"show", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admitted(c.key, kMain), c.admitted) << c.key;
  }
}

// Uses a key that is known to be granted, so a refusal can come only from the caller's labels or
// address.
TEST_F(MainWindowPermissions, GrantsOnlyTheMainWindowsLocalPages) {
  const CallerContext second{std::nullopt, "settings-2", "settings-2"};
  EXPECT_FALSE(admitted("plugin:window|title", second));
  EXPECT_TRUE(admitted("plugin:window|title", kMain));
  // A web view called "main" inside another window is not the main window.
  EXPECT_FALSE(admitted("plugin:window|title", {std::nullopt, "other", "main"}));
  // Labels must agree in case and length; the next row differs from "main" by one trailing blank.
  EXPECT_FALSE(admitted("plugin:window|title", {std::nullopt, "Main", "Main"}));
  EXPECT_FALSE(admitted("plugin:window|title", {std::nullopt, "main ", "main"}));

  // Both labels fit here, so the remote address alone must cause the refusal. The loop tries this
  // on every key in the table, not on a sample.
  const CallerContext remote{"https://example.com/", "main", "main"};
  for (const auto& [key, grants] : set_.allowed()) {
    EXPECT_FALSE(admitted(key, remote)) << key;
  }
}

// Looks at the table itself, where a duplicate or an unexpected pattern shows up that a yes-or-no
// query would hide.
TEST_F(MainWindowPermissions, HoldsExactly122KeysWithPlainGrants) {
  EXPECT_EQ(set_.allowed().size(), 122u);
  // Read without a check because this plain pattern has no brackets, and only bracket errors make
  // parsing fail.
  const GlobPattern main = *GlobPattern::parse("main");
  std::size_t grants = 0;
  for (const auto& [key, list] : set_.allowed()) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    ASSERT_FALSE(list.empty()) << key;
    for (const AllowedCommand& g : list) {
      ++grants;
      EXPECT_EQ(g.context, ExecutionContext::local) << key;
      // Patterns compare by their text, so this asks for exactly one window pattern, spelled
      // "main".
      EXPECT_EQ(g.windows, std::vector<GlobPattern>{main}) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_FALSE(g.scope_id.has_value()) << key;
    }
  }
  EXPECT_EQ(grants, 123u);  // is_fullscreen twice

  // The repeated command must add a second, equal grant under the same key and not replace the
  // first.
  const auto& twice = set_.allowed().at("plugin:window|is_fullscreen");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);
  EXPECT_EQ(set_.admit("plugin:window|is_fullscreen", kMain).size(), 2u);

  std::map<std::string, std::size_t> per_plugin;
  for (const auto& [key, list] : set_.allowed()) {
    // Cuts out the plugin name. "plugin:" takes 7 characters, so in "plugin:window|show" the bar
    // is at index 13 and the 6 characters from index 7 are "window".
    ++per_plugin[key.substr(7, key.find('|') - 7)];
  }
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},    {"autostart", 3},     {"deep-link", 1}, {"event", 4},   {"image", 5},
      {"menu", 22},  {"notification", 17}, {"path", 8},      {"process", 1}, {"resources", 1},
      {"shell", 1},  {"tray", 12},         {"updater", 2},   {"webview", 5}, {"window", 32}};
  // The expected counts add up to 122, so together with the total above they show which plugin
  // gained or lost a command.
  EXPECT_EQ(per_plugin, expected);
}

TEST(ShellOpen, AllowsOnlyLinkLikeAddresses) {
  struct Case {
    // A string view carries its own length, which lets the row with an embedded zero byte reach
    // the check whole; a plain C string would end at that byte.
    std::string_view address;
    bool allowed;
  };
  using namespace std::string_view_literals;
  // Refused rows include other schemes, an upper-case scheme, a leading blank, and addresses with
  // nothing usable after the scheme.
  const Case cases[] = {
      {"https://x.y", true},
      {"http://a", false},  // needs one more character after the first word character
      {"http://ab", true},
      {"http://a/", true},
      {"https://example.com/path?q=1#f", true},
      {"mailto:a@b", true},
      {"tel:123", true},
      {"tel:+123", false},
      {"https://ñandú.example", true},  // \w is Unicode-aware
      {"https://日本.jp", true},
      {"HTTPS://x.y", false},
      {"file:///etc/passwd", false},
      {"/bin/sh", false},
      {"https://", false},
      {"https://x", false},
      {"https:// x", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {" https://x.y", false},
      {"ftp://x.y", false},
      {"mailto:", false},
      {"", false},
      {"https://x.y\0rest"sv, false},
      {"https://x\xff\xfey", false},  // invalid UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_open_allowed(c.address), c.allowed) << '"' << c.address << '"';
  }
  // Long input stays within the matcher's limits.
  EXPECT_TRUE(shell_open_allowed("https://" + std::string(100000, 'a')));
  // One slash is missing, so this input of nearly the same length must be refused.
  EXPECT_FALSE(shell_open_allowed("https:/" + std::string(100000, 'a')));
}

// Searches the script's text for the pieces it depends on and does not run it, so rewording any of
// them, even with the same effect, fails here.
TEST(ShellOpen, LinkClickScriptCallsTheShellThroughOurBridge) {
  const std::string_view script = link_click_script();
  EXPECT_NE(script.find("window.__TOLVEKOS__"), std::string_view::npos);
  EXPECT_NE(script.find("'plugin:shell|open'"), std::string_view::npos);
  EXPECT_NE(script.find("'_blank'"), std::string_view::npos);
  EXPECT_NE(script.find("preventDefault()"), std::string_view::npos);
  EXPECT_NE(script.find(R"(/^(https?:\/\/|mailto:|tel:)/i)"), std::string_view::npos);
}

}  // namespace
}  // namespace config
