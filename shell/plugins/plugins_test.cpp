/*
 * Tests the plugins together, mostly as a page would use them: the fixture builds them over fake
 * platform services, puts them into a test application and sends commands by their full
 * "plugin:name|command" key. The fakes stay in the test's hands, so a test can check what reached
 * the platform or make a service fail. The test's own thread plays the main thread, and queued
 * work runs when the test calls run_pending. The link tests need no application and call the
 * parsing functions directly.
 */
#include "shell/plugins/plugins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "config/config.h"
#include "config/edition.h"
#include "platform/testing/fakes.h"
#include "shell/testing/test_backend.h"

namespace shell::plugins {
namespace {

using core::Json;
using core::OrderedJson;
using platform::KeyState;
using platform::Shortcut;

struct Fakes {
  std::shared_ptr<platform::FakeHotKeys> hotkeys = std::make_shared<platform::FakeHotKeys>();
  std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
  // The permission starts as prompt and becomes granted once it is requested, so one test can see
  // both sides of the question.
  std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>(
      platform::NotificationPermission::prompt, platform::NotificationPermission::granted);
  std::shared_ptr<platform::FakeAutostart> autostart = std::make_shared<platform::FakeAutostart>();
};

// One handler call, with the thread it ran on, so that a test can prove the handler stayed on the
// main thread.
struct KeyEvent {
  std::thread::id thread;
  Shortcut shortcut;
  KeyState state;
};

// The seven plugins over fakes, with the program's own plugin settings, in a test application.
class PluginsTest : public ::testing::Test {
 protected:
  // Must return void, because the ASSERT macros leave the function with a plain return. Tests call
  // it themselves, since the launch arguments have to be known before the plugins are made.
  void build(std::vector<std::string> launch_args = {}) {
    auto config = config::make_built_in_config();
    ASSERT_TRUE(config) << config.error();
    auto made = make_plugins({
        .settings = config->plugins,
        .launch_args = std::move(launch_args),
        .hotkeys = fakes.hotkeys,
        .opener = fakes.opener,
        .notifier = fakes.notifier,
        .autostart = fakes.autostart,
        .on_shortcut = [this](AppHandle&, const Shortcut& s,
                              KeyState k) { events.push_back({std::this_thread::get_id(), s, k}); },
    });
    ASSERT_TRUE(made) << made.error();
    // Copied out before `ordered` moves into the application, which owns the plugins from then on.
    // Both pointers dangle once `app` is reset.
    deep_link = made->deep_link;
    global_shortcut = made->global_shortcut;
    app.emplace(InvokeHandler{}, std::move(made->ordered));
  }

  shelltest::Outcome call(const std::string& command, Json args = Json::object()) {
    return app->call(command, std::move(args));
  }

  Fakes fakes;
  std::vector<KeyEvent> events;  // touched on the main thread only
  DeepLinkPlugin* deep_link = nullptr;
  GlobalShortcutPlugin* global_shortcut = nullptr;
  // Declared last and so destroyed first: the plugins go while `events`, which the shortcut
  // handler writes to, and the fakes still exist.
  std::optional<shelltest::TestApp> app;
};

TEST_F(PluginsTest, TheSevenStartInTheirOrder) {
  build();
  // The list repeats the order of the push_back calls in make_plugins; a plugin moved or added
  // there must be moved or added here.
  EXPECT_EQ(app->handle().plugin_start_order(),
            (std::vector<std::string>{"deep-link", "shell", "updater", "process", "notification", "autostart",
                                      "global-shortcut"}));
}

TEST_F(PluginsTest, ShellOpenPassesOnlyAllowedAddressesToTheOpener) {
  build();
  const std::vector<std::string> allowed = {"https://example.com/page", "http://a.b", "mailto:ada@example.com",
                                            "tel:0123456789"};
  for (const auto& address : allowed) {
    auto out = call("plugin:shell|open", {{"path", address}});
    EXPECT_TRUE(out.ok) << address << ": " << out.value;
  }
  // Each fails for its own reason, such as a scheme that is not allowed, a bare path, an https
  // address without a host, or a leading dash. The page gets the same text for all of them.
  for (const std::string address : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "https://",
                                    "https:///x", "smb://server/share", "-https://example.com"}) {
    auto out = call("plugin:shell|open", {{"path", address}});
    EXPECT_FALSE(out.ok) << address;
    EXPECT_EQ(out.value, kOpenRefused) << address;
  }
  // Faults in the arguments, unlike refused addresses, are answered with a text that names the
  // argument and the command. Here `path` is missing, then of the wrong type, and then `with` asks
  // for a chosen program.
  struct Bad {
    Json args;
    std::string error;
  } bad[] = {
      {Json::object(), "invalid args `path` for command `open`: command open missing required key path"},
      {{{"path", 7}}, "invalid args `path` for command `open`: invalid type: integer `7`, expected a string"},
      {{{"path", "https://example.com"}, {"with", "/usr/bin/other-browser"}},
       "invalid args `with` for command `open`: opening with a chosen program is not supported"},
  };
  for (const auto& b : bad) {
    auto out = call("plugin:shell|open", b.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, b.error) << b.args;
  }
  // Compares the whole list, so it also proves that none of the refused or malformed calls above
  // reached the opener.
  EXPECT_EQ(fakes.opener->opened(), allowed);

  fakes.opener->fail_with("no handler for that address");
  // An allowed address that the opener itself cannot handle: its own error text comes back to the
  // page unchanged.
  auto failed = call("plugin:shell|open", {{"path", "https://example.com"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no handler for that address");
}

// Checks two barriers apart from each other: first the application's permission set, then the
// plugins' own refusal when invoke is called without it.
TEST_F(PluginsTest, CommandsNeverGrantedAreRejectedEvenWhenTheyArriveDirectly) {
  build();
  for (const std::string key : {"plugin:shell|execute", "plugin:global-shortcut|register", "plugin:process|exit",
                                "plugin:updater|install", "plugin:deep-link|register"})
    EXPECT_FALSE(call(key).ok) << key << " passed the permission set";

  // Past the permission set, the plugins refuse them themselves.
  auto loose = make_plugins({.settings = config::make_built_in_config()->plugins,
                             .hotkeys = fakes.hotkeys,
                             .opener = fakes.opener,
                             .notifier = fakes.notifier,
                             .autostart = fakes.autostart});
  // A second set of plugins that no application owns or starts. It shares the fixture's fakes, so
  // the checks at the end cover both halves of the test.
  ASSERT_TRUE(loose) << loose.error();
  const std::pair<std::string, std::string> direct[] = {
      {"shell", "execute"},           {"shell", "spawn"},
      {"shell", "kill"},              {"shell", "stdin_write"},
      {"global-shortcut", "register"}, {"global-shortcut", "unregister_all"},
      {"deep-link", "register"},      {"updater", "install"},
  };
  for (const auto& [plugin, command] : direct) {
    // Empty until a reply comes, so the comparison with false below fails for a command that was
    // accepted, for one never answered, and for a plugin name that matched nothing.
    std::optional<bool> ok;
    // The reply writes to `ok` by reference, so the refusal has to be given before invoke returns.
    Invoke invoke{"plugin:" + plugin + "|" + command, Json::object(), false, nullptr, {},
                  Reply([&](bool answer, OrderedJson) { ok = answer; })};
    for (auto& p : loose->ordered)
      if (p->name() == plugin) p->invoke(app->handle(), command, invoke);
    EXPECT_EQ(ok, false) << plugin << "|" << command;
  }
  EXPECT_TRUE(fakes.opener->opened().empty());
  EXPECT_TRUE(fakes.hotkeys->registered().empty());
}

TEST_F(PluginsTest, GetCurrentAnswersTheLaunchLinksOfOurScheme) {
  struct Case {
    std::vector<std::string> args;
    OrderedJson current;
  } cases[] = {
      {{}, nullptr},
      {{"--verbose", "https://example.com/x", "dravik://x"}, nullptr},
      {{"tolvekos://open?item=1", "--verbose", "TolvekOS://second"}, {"tolvekos://open?item=1", "TolvekOS://second"}},
  };
  for (const auto& c : cases) {
    // Ends the previous case's application before new plugins are built over the same fakes.
    // `deep_link` is not usable again until build has set it.
    app.reset();
    build(c.args);
    auto out = call("plugin:deep-link|get_current");
    ASSERT_TRUE(out.ok) << out.value;
    EXPECT_EQ(out.value, c.current);
    // The two ways to ask differ when there are no links: the page's command gives null, while
    // current() gives an empty list.
    EXPECT_EQ(OrderedJson(deep_link->current()), c.current.is_null() ? OrderedJson::array() : c.current);
  }
}

// The plugin keeps exactly the launch arguments that the edition's link check accepts.
TEST(DeepLinkTest, LaunchArgumentsAreLinksByTheUrlParser) {
  // The refused texts include a mere prefix or suffix match of the scheme, a space within the
  // scheme or the host, and the port 99999, which is above the largest port, 65535. In
  // "\x01tolvekos" the hex escape ends before the t, which is no hex digit.
  struct Case {
    std::string arg;
    bool link;
  } cases[] = {
      {"tolvekos://settings", true},
      {"  tolvekos://settings  ", true},
      {"\ttolvekos://settings\n", true},
      {"tolvekos://set\ttings", true},
      {"tol\nvekos://settings", true},
      {"TOLVEKOS://settings", true},
      {"TolvekOS:files", true},
      {"tolvekos:", true},
      {"\x01tolvekos://settings", true},
      {"tolvekos", false},
      {"--verbose", false},
      {"tolvekosx://settings", false},
      {"x-tolvekos://settings", false},
      {"https://example.com/tolvekos://", false},
      {"tolvekos://a b/", false},
      {"tolvekos://host:99999/", false},
      {"tolvekos ://settings", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The scheme is given in mixed case here, while a URL parser lowers the scheme it reads, so
    // this also covers case on the configured side.
    EXPECT_EQ(!links_of({"TolvekOS"}, {c.arg}).empty(), c.link) << core::dump_compact(core::Json(c.arg));
    // The same table runs through the edition's check, so the two cannot drift apart on any of
    // these cases unnoticed.
    EXPECT_EQ(config::accepts_link(config::kEdition, c.arg), c.link) << core::dump_compact(core::Json(c.arg));
  }
  // The second result keeps its leading space: parsing decides whether a text is a link but does
  // not rewrite it.
  EXPECT_EQ(links_of({"tolvekos", "mailto"}, {"mailto:a@b.example", "x", " tolvekos:a"}),
            (std::vector<std::string>{"mailto:a@b.example", " tolvekos:a"}))
      << "kept as given, in order";
}

TEST(DeepLinkTest, ConfiguredSchemesMustBeSchemes) {
  auto settings = [](core::Json schemes) { return core::Json{{"desktop", {{"schemes", std::move(schemes)}}}}; };
  EXPECT_EQ(deep_link_schemes(settings({"tolvekos", "Dravik"})), (std::vector<std::string>{"tolvekos", "Dravik"}));
  // In turn: empty, a leading space, a colon inside, a digit first, and a space inside. A URL
  // scheme starts with a letter and holds none of these other characters.
  for (const char* bad : {"", " tolvekos", "a:b", "1abc", "a b"})
    EXPECT_FALSE(deep_link_schemes(settings({bad}))) << bad;
}

TEST_F(PluginsTest, LaterLinksReachHandlersAndPagesAsOneEvent) {
  build();
  app->view("main");
  std::vector<std::vector<std::string>> handed;
  deep_link->on_open_url([&](std::vector<std::string> urls) { handed.push_back(std::move(urls)); });
  deep_link->deliver({"https://example.com"});  // none of ours: nothing happens
  // The mailto link is dropped and the other two arrive together, in one handler call and one
  // event, not one for each link.
  deep_link->deliver({"tolvekos://a", "mailto:x@y.z", "tolvekos://b"});
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"tolvekos://a", "tolvekos://b"}}));
  auto sent = app->rec->events_named(kNewUrlEvent);
  // Exactly one event for two deliveries: the one without a link of ours sent nothing.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, OrderedJson({"tolvekos://a", "tolvekos://b"}));
  EXPECT_EQ(call("plugin:deep-link|get_current").value, nullptr) << "the launch links stay as they were";
}

TEST_F(PluginsTest, HotKeyEventsReachTheHandlerOnTheMainThread) {
  build();
  // Called on the main thread, so it runs inline and needs no run_pending.
  ASSERT_TRUE(global_shortcut->register_shortcut(Shortcut::global_stop()));
  EXPECT_EQ(fakes.hotkeys->registered(), std::vector<Shortcut>{Shortcut::global_stop()});
  const auto main = std::this_thread::get_id();

  EXPECT_TRUE(fakes.hotkeys->fire(Shortcut::global_stop(), KeyState::pressed));
  EXPECT_TRUE(fakes.hotkeys->fire(Shortcut::global_stop(), KeyState::released));
  // The same key with shift added is another shortcut, which nobody has registered, so the fake
  // finds no callback for it.
  EXPECT_FALSE(fakes.hotkeys->fire({platform::Modifiers::command | platform::Modifiers::shift, platform::Key::escape},
                                   KeyState::pressed));
  // From the platform's own thread the event waits for the main thread.
  std::thread([&] { fakes.hotkeys->fire(Shortcut::global_stop(), KeyState::pressed); }).join();
  // Still the two inline events: the third was posted by the other thread, and join guarantees
  // that this has already happened. run_pending then delivers it.
  EXPECT_EQ(events.size(), 2u);
  app->handle().main_queue().run_pending();

  ASSERT_EQ(events.size(), 3u);
  const KeyState expected[] = {KeyState::pressed, KeyState::released, KeyState::pressed};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].thread, main) << i;
    EXPECT_EQ(events[i].shortcut, Shortcut::global_stop()) << i;
    EXPECT_EQ(events[i].state, expected[i]) << i;
  }

  // Registration from another thread waits for the main thread to run it.
  const Shortcut with_shift{platform::Modifiers::command | platform::Modifiers::shift, platform::Key::escape};
  // Tells the main thread when it may stop running the queue. Joining the thread at once would
  // hang, because register_shortcut waits there for a task that this thread has to run.
  std::atomic<bool> done{false};
  core::Status from_thread;
  std::thread other([&] {
    from_thread = global_shortcut->register_shortcut(with_shift);
    done = true;
  });
  while (!done) app->handle().main_queue().run_pending();
  other.join();
  EXPECT_TRUE(from_thread) << from_thread.error();
  EXPECT_EQ(fakes.hotkeys->registered(), (std::vector<Shortcut>{Shortcut::global_stop(), with_shift}));
  // Refused from the plugin's own list, before the platform is asked; the text comes from
  // register_now.
  auto again = global_shortcut->register_shortcut(Shortcut::global_stop());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Command+Escape is already registered");
}

// A shortcut the platform refuses must leave no trace, and the platform's error text must reach
// the caller.
TEST_F(PluginsTest, ARefusedShortcutIsNotRecorded) {
  build();
  fakes.hotkeys->fail_with("the key is taken");
  auto refused = global_shortcut->register_shortcut(Shortcut::global_stop());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the key is taken");
  EXPECT_TRUE(fakes.hotkeys->registered().empty());

  // Never started, so it has no application handle and fails before it asks the platform.
  GlobalShortcutPlugin unstarted(fakes.hotkeys, {});
  EXPECT_FALSE(unstarted.register_shortcut(Shortcut::global_stop()));
}

TEST_F(PluginsTest, EndingTheApplicationGivesShortcutsBackAndSilencesTheHandler) {
  build();
  ASSERT_TRUE(global_shortcut->register_shortcut(Shortcut::global_stop()));
  // Destroys the application and with it the plugins; the shortcut plugin's destructor unregisters
  // what it had claimed. `global_shortcut` must not be used after this.
  app.reset();
  EXPECT_TRUE(fakes.hotkeys->registered().empty());
  EXPECT_FALSE(fakes.hotkeys->fire(Shortcut::global_stop(), KeyState::pressed));
  EXPECT_TRUE(events.empty());
}

TEST_F(PluginsTest, UpdaterChecksItsSettings) {
  build();
  const Json good = config::make_built_in_config()->plugins.at("updater");
  auto parsed = UpdaterSettings::parse(good);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->require_signed_version);
  EXPECT_EQ(parsed->endpoints.size(), 1u);
  // Changes one key of settings known to be good, so a refusal below can be due to that key alone.
  auto with = [&](const char* key, Json value) {
    Json s = good;
    s[key] = std::move(value);
    return s;
  };
  // Leaving the flag out must fail just as a wrong type does, rather than fall back to a default.
  Json without_flag = good;
  without_flag.erase("requireSignedVersion");
  for (const Json& bad : {with("endpoints", Json::array()), with("endpoints", {"http://example.com/latest.json"}),
                          with("endpoints", {"https://"}), with("pubkey", "not base64!"),
                          with("pubkey", core::Json("dW50cnVzdGVkIGNvbW1lbnQ6IHgKeHh4eAo=")),
                          with("requireSignedVersion", "yes"), with("allowDowngrades", true), without_flag,
                          Json(nullptr)}) {
    EXPECT_FALSE(UpdaterSettings::parse(bad)) << bad;
    // Building the plugin with bad settings succeeds and the error appears at start, which is why
    // make_plugins does not report it.
    UpdaterPlugin updater(bad);
    EXPECT_FALSE(updater.start(app->handle())) << bad;
  }
}

TEST_F(PluginsTest, NotificationsFollowThePermissionAndTheService) {
  build();
  EXPECT_EQ(call("plugin:notification|is_permission_granted").value, nullptr);
  EXPECT_EQ(call("plugin:notification|permission_state").value, "prompt");
  // Moves the fake from prompt to granted, which turns the null of the first question into true.
  EXPECT_EQ(call("plugin:notification|request_permission").value, "granted");
  EXPECT_EQ(call("plugin:notification|is_permission_granted").value, true);
  EXPECT_TRUE(call("plugin:notification|notify", {{"title", "Done"}, {"body", "All set"}}).ok);
  EXPECT_TRUE(call("plugin:notification|show", {{"title", "Again"}}).ok);
  // Rejected while the arguments are read, so the notifier never sees it; the count of two below
  // confirms that.
  EXPECT_FALSE(call("plugin:notification|notify", {{"body", "no title"}}).ok);
  EXPECT_FALSE(call("plugin:notification|get_active").ok);
  auto shown = fakes.notifier->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Done");
  EXPECT_EQ(shown[0].body, "All set");
  // The body left out of the second call arrives as an empty text.
  EXPECT_EQ(shown[1].body, "");

  fakes.notifier->fail_with("notifications are unavailable");
  EXPECT_EQ(call("plugin:notification|notify", {{"title", "x"}}).value, "notifications are unavailable");
}

// Follows the state through enable and disable, asking after each step, so an answer that did not
// follow the service would show.
TEST_F(PluginsTest, AutostartAnswersFromTheService) {
  build();
  EXPECT_EQ(call("plugin:autostart|is_enabled").value, false);
  EXPECT_TRUE(call("plugin:autostart|enable").ok);
  EXPECT_EQ(call("plugin:autostart|is_enabled").value, true);
  EXPECT_TRUE(call("plugin:autostart|disable").ok);
  EXPECT_EQ(call("plugin:autostart|is_enabled").value, false);
  // From here the service fails, and its error text must come back as the reply.
  fakes.autostart->fail_with("cannot write the entry");
  EXPECT_EQ(call("plugin:autostart|enable").value, "cannot write the entry");
}

}  // namespace
}  // namespace shell::plugins
