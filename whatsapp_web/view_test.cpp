// The WhatsApp view and its commands on the test backend: the caller check, the isolated view
// with its bridge, the guard, the hold, settings reaching the page, and disconnects that stop
// halfway.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "imessage/window.h"
#include "tests/support/files.h"
#include "whatsapp_web/test_fixture.h"

namespace whatsapp_web {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fixture::ViewTest;
using namespace std::chrono_literals;

// The view loaded WhatsApp Web and the page got its settings.
class OpenViewTest : public ViewTest {
 protected:
  // Opening goes through the real command. The settings call reaches the page later, on the main
  // queue, so the wait here makes sure that there is an evaluation before a test reads the last
  // one.
  void SetUp() override {
    ViewTest::SetUp();
    auto opened = call("whatsapp_web_open", {{"bounds", {10, 20, 300, 400}}});
    ASSERT_TRUE(opened.ok) << opened.value;
    ASSERT_TRUE(view());
    ASSERT_TRUE(app.run_until([&] { return !view()->evaluations().empty(); }));
  }
  // Needs at least one evaluation, which SetUp has waited for.
  std::string last_evaluation() { return view()->evaluations().back().script; }
};

TEST_F(ViewTest, EveryCommandAnswersTheApplicationsOwnWindowOnly) {
  const std::pair<const char*, Json> calls[] = {
      {"whatsapp_web_status", Json::object()},
      {"whatsapp_web_open", {{"bounds", {0, 0, 1, 1}}}},
      {"whatsapp_web_link", Json::object()},
      {"whatsapp_web_layout", {{"bounds", {0, 0, 1, 1}}, {"visible", true}}},
      {"whatsapp_web_reload", Json::object()},
      {"whatsapp_web_disconnect", Json::object()},
      {"whatsapp_web_set_previews", {{"enabled", true}}},
      {"whatsapp_web_set_shabbat_hold", {{"hold", true}}},
      {"whatsapp_web_inbox", Json::object()},
      {"whatsapp_web_messages", Json::object()},
  };
  // Ties the table to the registered commands: one added without a line here fails the test
  // instead of going unchecked.
  ASSERT_EQ(std::size(calls), rows->size());
  const std::string before = testsupport::slurp(file);
  // Runs the whole table as one window label and expects the same refusal from each command, with
  // arguments that would otherwise be accepted.
  auto refused_everywhere = [&](const std::string& as, std::string_view text) {
    for (const auto& [command, args] : calls) EXPECT_EQ(error_of(call(command, args, as)), text) << command << " " << as;
  };
  refused_everywhere("browser-p", imessage::kNotLocalWindow);
  refused_everywhere("settings", imessage::kNotLocalWindow);
  // The label is now the right one, so this shows that the address the window is at counts as
  // well.
  app.view("main")->set_url("https://evil.example/");
  refused_everywhere("main", imessage::kNotLocalWindow);
  // A window without an address cannot be judged either way and gets its own message.
  app.view("main")->set_url("");
  refused_everywhere("main", imessage::kCannotVerifyWindow);

  // The refusals must come before any effect: although open, disconnect and the setters were
  // called, there is no view, the settings file is unchanged and no store was cleared.
  EXPECT_FALSE(view());
  EXPECT_EQ(testsupport::slurp(file), before);
  EXPECT_TRUE(app.rec->cleared.empty());
}

TEST_F(ViewTest, OpenMakesOneIsolatedViewWithItsBridgeInItsOwnWorld) {
  auto opened = call("whatsapp_web_open", {{"bounds", {10, 20, 300, 400}}});
  ASSERT_TRUE(opened.ok) << opened.value;
  auto v = view();
  ASSERT_TRUE(v);
  const Settings saved = on_disk();
  EXPECT_TRUE(saved.restore_session);
  // The expected folder is worked out from the id on disk, so the view must be using the id that
  // was saved.
  const fs::path folder = data / "webkit-stores" / store_uuid(saved.store_id);
  EXPECT_EQ(v->request().store, (shell::WebStore{folder / "data", folder / "cache"}));
  for (const auto& private_folder : {data / "webkit-stores", folder, folder / "data", folder / "cache"})
    EXPECT_EQ(testsupport::mode_of(private_folder), 0700u) << private_folder;
  EXPECT_EQ(v->request().user_agent, kUserAgent);
  EXPECT_EQ(v->bounds, (shell::ViewBounds{10, 20, 300, 400}));
  EXPECT_TRUE(v->visible);

  // The script carries this view's nonce, and it and the handler live in the bridge's world.
  const std::string first = nonce();
  // Sixteen random bytes, two digits each.
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(v->scripts().size(), 1u);
  EXPECT_EQ(v->scripts()[0].world, kWorld);
  // The quotes are part of the text looked for, so this also shows that the nonce went in as a
  // string literal.
  EXPECT_NE(v->scripts()[0].source.find("const nonce = \"" + first + "\";"), std::string::npos);
  EXPECT_EQ(v->scripts()[0].source.find("__NONCE__"), std::string::npos);
  ASSERT_EQ(v->handlers().size(), 1u);
  EXPECT_EQ(v->handlers()[0].name, kHandlerName);
  EXPECT_EQ(v->handlers()[0].world, kWorld);

  // WhatsApp Web loads after the bridge is in, and its page gets the settings in that world.
  ASSERT_TRUE(app.run_until([&] { return !v->evaluations().empty(); }));
  // The blank page comes first: the view is created on it, and the navigation follows once the
  // bridge is installed.
  EXPECT_EQ(v->history(), (std::vector<std::string>{"about:blank", "https://web.whatsapp.com/"}));
  EXPECT_EQ(v->evaluations()[0].world, kWorld);
  // Fresh settings: previews off, hold off, and revision 0 because nothing has been changed yet.
  EXPECT_EQ(v->evaluations()[0].script, "window.__tolvekWhatsAppSettings?.(false, false, 0);");
  ASSERT_FALSE(statuses().empty());

  // A second open lays out and shows the same view: same nonce, no status, nothing reloaded.
  ASSERT_TRUE(call("whatsapp_web_layout", {{"bounds", {0, 0, 1, 1}}, {"visible", false}}).ok);
  ASSERT_TRUE(app.run_until([&] { return !v->visible; }));
  // Counted after the layout has settled, so that a status sent by the opens below would show.
  const std::size_t emitted = statuses().size();
  // Bounds are given here as an object with named fields, above as an array of four numbers; both
  // forms are accepted.
  ASSERT_TRUE(call("whatsapp_web_open", {{"bounds", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}}).ok);
  ASSERT_TRUE(app.run_until([&] { return v->visible && v->bounds == shell::ViewBounds{1, 2, 3, 4}; }));
  // Link takes no bounds and places the view at the default ones.
  ASSERT_TRUE(call("whatsapp_web_link").ok);
  ASSERT_TRUE(app.run_until([&] { return v->bounds == kDefaultBounds; }));
  // The same object, not merely an equal view: nothing was closed and made again.
  EXPECT_EQ(view(), v);
  EXPECT_EQ(nonce(), first);
  EXPECT_EQ(statuses().size(), emitted);
  EXPECT_EQ(v->history().size(), 2u);
}

TEST_F(OpenViewTest, TheGuardKeepsTheViewOnWhatsAppWeb) {
  // The refused https hosts each come close to the real one: another port, the real host as a mere
  // prefix of a longer one, and the parent domain. The allowed spellings parse to the same origin.
  const std::pair<const char*, bool> addresses[] = {
      {"about:blank", true},
      {"https://web.whatsapp.com/", true},
      {"https://web.whatsapp.com:443/send?x=1#y", true},
      {"HTTPS://WEB.WhatsApp.com/", true},
      {"http://web.whatsapp.com/", false},
      {"https://web.whatsapp.com:8443/", false},
      {"https://web.whatsapp.com.evil.example/", false},
      {"https://whatsapp.com/", false},
      {"https://user@web.whatsapp.com/", true},  // the origin is WhatsApp's: the page itself decides
      {"about:blank#x", false},
      {"about:srcdoc", false},
      {"data:text/html,<p>x", false},
      {"javascript:alert(1)", false},
      {"blob:https://web.whatsapp.com/abc", true},
      {"", false},
  };
  for (const auto& [address, allowed] : addresses) EXPECT_EQ(allow_navigation(address), allowed) << address;

  // A page's own navigation elsewhere, and its windows, lead nowhere.
  const auto before = view()->history();
  EXPECT_FALSE(view()->navigate({"https://evil.example/", true, false, false}));
  // This address would pass the guard, yet no window opens: the handler for new windows ignores
  // where they lead.
  view()->request_window({"https://web.whatsapp.com/other", true, false, false});
  EXPECT_EQ(view()->history(), before);
  // One child is the view from SetUp, so the request made no second one.
  EXPECT_EQ(app.rec->children.size(), 1u);
}

TEST_F(OpenViewTest, TheHoldRefusesOpeningAndReloadingAndKeepsTheViewHidden) {
  auto held = call("whatsapp_web_set_shabbat_hold", {{"hold", true}});
  ASSERT_TRUE(held.ok) << held.value;
  EXPECT_EQ(held.value, true);  // not a status
  // Hiding is work for the main queue, so the command may answer before the view is hidden.
  ASSERT_TRUE(app.run_until([&] { return !view()->visible; }));
  EXPECT_EQ(last_evaluation(), "window.__tolvekWhatsAppSettings?.(false, true, 1);");
  EXPECT_TRUE(on_disk().shabbat_hold);

  // Under the hold a layout is accepted and its bounds are used, but its wish to be visible is
  // overruled.
  ASSERT_TRUE(call("whatsapp_web_layout", {{"bounds", {5, 5, 50, 50}}, {"visible", true}}).ok);
  // Placing and showing are one posted step, so once the new bounds are there the check of
  // visibility below is not too early.
  ASSERT_TRUE(app.run_until([&] { return view()->bounds == shell::ViewBounds{5, 5, 50, 50}; }));
  EXPECT_FALSE(view()->visible);
  for (const char* refused : {"whatsapp_web_open", "whatsapp_web_link", "whatsapp_web_reload"})
    EXPECT_EQ(error_of(call(refused)), kPausedForShabbat) << refused;
  auto status = call("whatsapp_web_status");
  EXPECT_EQ(status.value["shabbatHold"], true);

  // Off again: the view stays hidden until the front end lays it out.
  ASSERT_EQ(call("whatsapp_web_set_shabbat_hold", {{"hold", false}}).value, true);
  // Lifting the hold counts as a change too, so the revision goes from 1 to 2.
  EXPECT_EQ(last_evaluation(), "window.__tolvekWhatsAppSettings?.(false, false, 2);");
  EXPECT_FALSE(view()->visible);
  ASSERT_TRUE(call("whatsapp_web_layout", {{"bounds", {5, 5, 50, 50}}, {"visible", true}}).ok);
  EXPECT_TRUE(app.run_until([&] { return view()->visible; }));
}

TEST_F(OpenViewTest, ASettingTheViewDidNotTakeIsSaidSoAndKeptForTheNextPage) {
  // The page answers that the call did not run, which apply_settings reports as a refusal.
  view()->evaluation = [](const shell::RecordedChild::Evaluation&) { return std::optional<bool>(false); };
  EXPECT_EQ(error_of(call("whatsapp_web_set_previews", {{"enabled", true}})), kSettingsRefused);
  // The setting was saved although the view did not take it.
  EXPECT_TRUE(on_disk().previews_enabled);
  // An empty answer stands for a page that never replies, so the wait runs out.
  view()->evaluation = [](const shell::RecordedChild::Evaluation&) { return std::optional<bool>(); };
  EXPECT_EQ(error_of(call("whatsapp_web_set_shabbat_hold", {{"hold", true}})), kSettingsTimedOut);
  EXPECT_TRUE(on_disk().shabbat_hold);

  // The next page of WhatsApp Web gets the settings as they are now.
  view()->evaluation = {};
  // This is the third change: previews on made revision 1, hold on 2 and hold off 3. The two that
  // the view did not take were counted as well.
  auto reloaded = call("whatsapp_web_set_shabbat_hold", {{"hold", false}});
  ASSERT_TRUE(reloaded.ok) << reloaded.value;
  const std::size_t before = view()->evaluations().size();
  // A finished load of WhatsApp Web makes the load hook queue the settings call, with no command
  // involved.
  ASSERT_TRUE(view()->navigate({"https://web.whatsapp.com/", false, false, true}));
  ASSERT_TRUE(app.run_until([&] { return view()->evaluations().size() > before; }));
  EXPECT_EQ(last_evaluation(), "window.__tolvekWhatsAppSettings?.(true, false, 3);");

  // A settings file that cannot be written changes nothing anywhere.
  fs::create_directories(data / "whatsapp-web-native.tmp");
  // A directory now has the name that the save needs for its file, so the write fails.
  const std::size_t evaluated = view()->evaluations().size();
  EXPECT_EQ(error_of(call("whatsapp_web_set_previews", {{"enabled", false}})), "Cannot write WhatsApp settings");
  EXPECT_TRUE(on_disk().previews_enabled);
  // Disk, memory, revision and page are checked one by one, because a change that got as far as
  // any of them would leave them disagreeing.
  EXPECT_TRUE(lock_state()->settings.previews_enabled);
  EXPECT_EQ(lock_state()->settings_revision, 3u);
  EXPECT_EQ(view()->evaluations().size(), evaluated);
}

TEST_F(OpenViewTest, AnUnloadNeverConfirmedLeavesTheViewForARetry) {
  const std::string old_nonce = nonce();
  // The blank page starts to load but never finishes, so page_load does not fire the unload signal
  // and the disconnect waits in vain.
  view()->finish_loads = false;
  EXPECT_EQ(error_of(call("whatsapp_web_disconnect")), kUnloadNotConfirmed);
  ASSERT_TRUE(view());
  // The navigation away did happen; what is missing is its confirmation.
  EXPECT_EQ(view()->history().back(), "about:blank");
  {
    auto state = lock_state();
    // An empty nonce with no disconnect running is how an interrupted one is recognised: lay_out
    // refuses such a view, as the open further down shows.
    EXPECT_TRUE(state->nonce.empty());
    EXPECT_FALSE(state->disconnecting);
    EXPECT_FALSE(state->unload_signal);
  }
  EXPECT_EQ(statuses().back().payload["disconnecting"], false);
  EXPECT_EQ(statuses().back().payload["bridgeActive"], false);
  // The saved flag stays set and no store is cleared, since the old page may still be using it.
  EXPECT_TRUE(on_disk().restore_session);
  EXPECT_TRUE(app.rec->cleared.empty());
  EXPECT_EQ(error_of(call("whatsapp_web_open")), kDisconnectInterrupted);
  // The old page's messages are dropped.
  EXPECT_TRUE(post(fixture::body(old_nonce, true, 3)));
  // The message had the nonce of the old page and came in without an error, but left no trace in
  // the state.
  EXPECT_FALSE(lock_state()->last_seen);

  // A retry that unloads: unloaded, detached, closed, store cleared, flags reset.
  view()->finish_loads = true;
  // Copied now, because the view is gone after the disconnect.
  const auto store = view()->request().store;
  auto done = call("whatsapp_web_disconnect");
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["displayLabel"], "Needs QR scan");
  EXPECT_FALSE(view());
  // One clearing in all, so the first attempt stopped before it got that far.
  ASSERT_EQ(app.rec->cleared.size(), 1u);
  EXPECT_EQ(app.rec->cleared[0], *store);
  const Settings after = on_disk();
  EXPECT_FALSE(after.restore_session || after.ever_linked);

  // Opened again: a new nonce over the same store.
  ASSERT_TRUE(call("whatsapp_web_open").ok);
  EXPECT_NE(nonce(), old_nonce);
  // The store id outlives a disconnect; only the contents of the store are cleared.
  EXPECT_EQ(view()->request().store, store);
}

TEST_F(ViewTest, AStoreClearingNotConfirmedKeepsTheFlags) {
  {
    // Sets the flag on disk and in memory, so that a wrongly reset one would be noticed. The block
    // lets go of the state lock before the commands need it.
    auto state = lock_state();
    Settings linked = state->settings;
    linked.ever_linked = true;
    ASSERT_TRUE(save(*state, linked));
    state->settings = linked;
  }
  // The engine's own error text is not passed on: the caller reads the same message as when no
  // answer comes.
  app.rec->on_clear = [](const shell::WebStore&) { return std::optional<core::Status>(core::fail("disk gone")); };
  EXPECT_EQ(error_of(call("whatsapp_web_disconnect")), kClearNotConfirmed);
  // Here the clearing starts but is never answered, so the wait runs out.
  app.rec->on_clear = [](const shell::WebStore&) { return std::optional<core::Status>(); };
  EXPECT_EQ(error_of(call("whatsapp_web_disconnect")), kClearNotConfirmed);
  EXPECT_TRUE(on_disk().ever_linked);
  EXPECT_FALSE(lock_state()->disconnecting);

  // Without a view the store is cleared all the same.
  app.rec->on_clear = {};
  ASSERT_TRUE(call("whatsapp_web_disconnect").ok);
  EXPECT_FALSE(on_disk().ever_linked);
  // The two failed attempts were recorded too, which makes the successful one the third, at index
  // 2.
  ASSERT_EQ(app.rec->cleared.size(), 3u);
  EXPECT_EQ(app.rec->cleared[2], store_of(data, on_disk().store_id));
}

TEST_F(ViewTest, AFailedHolderLeavesTheChangingCommandsUnavailableForGood) {
  // The guard is destroyed while the exception unwinds, and that marks the operation lock as
  // failed for later holders.
  try {
    auto guard = operation().lock();
    throw std::runtime_error("a failure inside");
  } catch (const std::runtime_error&) {
  }
  // These commands need the operation lock, so they are refused with the same text, as are the
  // layout and the setters below.
  for (const char* command : {"whatsapp_web_open", "whatsapp_web_link", "whatsapp_web_reload", "whatsapp_web_disconnect"})
    EXPECT_EQ(error_of(call(command)), kControlsUnavailable) << command;
  EXPECT_EQ(error_of(call("whatsapp_web_layout", {{"bounds", {0, 0, 1, 1}}, {"visible", true}})), kControlsUnavailable);
  EXPECT_EQ(error_of(call("whatsapp_web_set_previews", {{"enabled", true}})), kControlsUnavailable);
  EXPECT_EQ(error_of(call("whatsapp_web_set_shabbat_hold", {{"hold", true}})), kControlsUnavailable);
  EXPECT_EQ(error_of(call("whatsapp_web_layout", {{"bounds", {0, 0, 1, 1}}, {"visible", true}})), kControlsUnavailable);

  // Reading needs no operation lock, so status, inbox and messages still answer, the last two with
  // empty lists.
  EXPECT_TRUE(call("whatsapp_web_status").ok);
  EXPECT_EQ(call("whatsapp_web_inbox").value.dump(), R"({"chats":[],"limited":true})");
  EXPECT_EQ(call("whatsapp_web_messages").value.dump(), "[]");
  EXPECT_FALSE(view());
}

TEST_F(ViewTest, StartUpRestoresTheViewHiddenAtTheDefaultBounds) {
  set_hidden_view_restorer([this](const shell::AppHandle& a) { return restore_hidden_view(a, settings); });
  std::stop_source stop;
  // Run on another thread because making the view waits for the main queue, which this thread
  // serves in run_until; called directly, it would wait for itself.
  auto task = core::Runtime::instance().run_blocking(
      [this, token = stop.get_token()] { initialize(app.handle(), true, StatusLoop{.period = 5ms, .stop = token}); });
  // Two addresses in the history mean that the blank page was left for WhatsApp Web, which happens
  // after the bridge is in.
  const bool restored = app.run_until([&] { return view() && view()->history().size() == 2; });
  stop.request_stop();
  // The task uses this fixture, so it must have ended before the restorer is taken away and the
  // test returns.
  app.run_until([&] { return task.recv_for(0ms).status != core::RecvStatus::timeout; });
  set_hidden_view_restorer({});
  // Checked after the clean-up, because a failed ASSERT returns at once and would leave the task
  // running.
  ASSERT_TRUE(restored);
  EXPECT_FALSE(view()->visible);
  EXPECT_EQ(view()->bounds, kDefaultBounds);
  EXPECT_TRUE(diagnostics().empty());
}

}  // namespace
}  // namespace whatsapp_web
