/*
 * Runs prepare and start_up_with against a temporary home and a recording application, then checks
 * the settings file, the process-wide State, the emitted events and the diagnostics. The fixture
 * resets State and the restorer, both of which outlive a single test, and places the file where
 * prepare looks for it. Tests of the task start it with a short period and wait for its first
 * event. A task must be stopped and received from before another is started or the application
 * goes away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>

#include "shell/testing/test_backend.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "whatsapp_web/settings.h"
#include "whatsapp_web/startup.h"
#include "whatsapp_web/state.h"
#include "whatsapp_web/status_task.h"

namespace whatsapp_web {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::slurp;
using testsupport::spill;
using namespace std::chrono_literals;

// Sixteen values from 1 to 16: a list that parses as a storeId and is not all zero.
const std::string kIds = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";

class WhatsappStartUp : public testsupport::IsolatedTest {
 protected:
  fs::path data = env.home() / "Library" / "Application Support" / "com.velmarix.tolvekos";
  fs::path file = data / "whatsapp-web-native.json";
  std::optional<shelltest::TestApp> app;
  std::stop_source stop;
  std::optional<core::Receiver<void>> task;

  void SetUp() override {
    app.emplace();
    app->view("main");
    *lock_state() = State{};
    // An empty function counts as no restorer, so a test that wants one sets its own.
    set_hidden_view_restorer({});
  }
  void TearDown() override {
    stop.request_stop();
    if (task) task->recv();  // the task holds the application handle: end it first
    set_hidden_view_restorer({});
  }

  // Answers false when prepare failed and no task exists. The 2 ms period replaces the default 3 s
  // so that a changed status shows up quickly. The new receiver replaces the old one, so an
  // earlier task has to be ended first.
  bool start() {
    task = start_up_with(app->handle(), StatusLoop{.period = 2ms, .stop = stop.get_token()});
    return task.has_value();
  }

  // Waits for the task's first emission (no bound on how soon it comes).
  std::vector<shell::Event> first_events() {
    // Gives up after 10,000 sleeps of at least 1 ms and then returns an empty list, so callers
    // assert that it is not empty.
    for (int i = 0; i < 10'000 && app->rec->events_named("whatsapp-status").empty(); ++i)
      std::this_thread::sleep_for(1ms);
    return app->rec->events_named("whatsapp-status");
  }
};

TEST_F(WhatsappStartUp, FirstStartCreatesThePrivateFileAndTheTaskEmits) {
  ASSERT_TRUE(start());
  // The save happens inside prepare, before the task is launched, so the file can be read here
  // without waiting.
  auto saved = parse_settings(slurp(file));
  ASSERT_TRUE(saved) << slurp(file);
  EXPECT_FALSE(store_id_all_zero(*saved));
  EXPECT_FALSE(saved->previews_enabled || saved->ever_linked || saved->restore_session || saved->shabbat_hold);
  EXPECT_EQ(slurp(file), encode_settings(*saved));
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_FALSE(fs::exists(data / "whatsapp-web-native.tmp"));
  {
    // The block drops the lock before the wait below; emit_status needs the same lock, and holding
    // it would keep the first event from ever coming.
    auto st = lock_state();
    EXPECT_EQ(st->settings_path, file);
    EXPECT_EQ(st->settings, *saved);
  }

  auto events = first_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].payload["displayLabel"], "Needs QR scan");

  // A change is noticed by the loop on its own.
  lock_state()->settings.shabbat_hold = true;
  for (int i = 0; i < 10'000 && app->rec->events_named("whatsapp-status").size() < 2; ++i)
    std::this_thread::sleep_for(1ms);
  events = app->rec->events_named("whatsapp-status");
  // Many passes have run at 2 ms, yet only the first status and the changed one are sent, because
  // emit_status skips a status equal to the last.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["shabbatHold"], true);
}

TEST_F(WhatsappStartUp, AValidFileIsKeptAndRewrittenCanonically) {
  fs::create_directories(data);
  const std::string canonical = "{\"storeId\":" + kIds +
                                ",\"previewsEnabled\":false,\"everLinked\":true,\"restoreSession\":false,"
                                "\"shabbatHold\":false}";
  spill(file, canonical);
  ASSERT_TRUE(prepare(app->handle()));
  EXPECT_EQ(slurp(file), canonical);

  // Here the keys are out of order, there is extra white space and three flags are absent. The
  // rewrite must give the canonical bytes, with the absent flags as false.
  spill(file, "{ \"everLinked\": true,\n  \"storeId\": " + kIds + " }\n");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(prepare(app->handle()));
  EXPECT_EQ(slurp(file), canonical);
  // The mode goes from 0644 to 0600 because the save renames a new file over the old one.
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_TRUE(lock_state()->settings.ever_linked);
}

TEST_F(WhatsappStartUp, AnUnusableFileIsLeftByteForByteAndNoTaskRuns) {
  const std::string zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  // In order: cut-off JSON, an unknown key, fifteen ids instead of sixteen, an id above 255, a
  // string where a flag belongs, and a list that parses but that prepare refuses afterwards.
  const struct {
    std::string content;
    std::string_view error;
  } cases[] = {
      {"{\"storeId\":" + kIds + ",", kSettingsInvalid},
      {"{\"storeId\":" + kIds + ",\"extra\":true}", kSettingsInvalid},
      {"{\"storeId\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]}", kSettingsInvalid},
      {"{\"storeId\":[256,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}", kSettingsInvalid},
      {"{\"storeId\":" + kIds + ",\"shabbatHold\":\"false\"}", kSettingsInvalid},
      {"{\"storeId\":" + zeros + "}", kInvalidStoreId},
  };
  fs::create_directories(data);
  for (const auto& c : cases) {
    // Mode 0644 makes a rewrite visible even if the bytes came out the same, since a save would
    // leave 0600.
    spill(file, c.content);
    ::chmod(file.c_str(), 0644);
    *lock_state() = State{};

    auto prepared = prepare(app->handle());
    ASSERT_FALSE(prepared) << c.content;
    EXPECT_EQ(prepared.error(), c.error) << c.content;
    // start() runs prepare a second time; this run, unlike the direct call above, also records the
    // diagnostic checked below.
    EXPECT_FALSE(start()) << c.content;
    EXPECT_EQ(slurp(file), c.content);
    EXPECT_EQ(mode_of(file), 0644);
    EXPECT_FALSE(fs::exists(data / "whatsapp-web-native.tmp"));
    // Later changes have nowhere to go.
    auto st = lock_state();
    // prepare returned before it swapped in its new State, so the path is still the empty one set
    // above.
    EXPECT_FALSE(st->settings_path);
    EXPECT_EQ(save(*st, st->settings).error(), "WhatsApp settings are unavailable");
  }
  EXPECT_TRUE(app->rec->events_named("whatsapp-status").empty());
  // Said nowhere but in the diagnostics kept in memory.
  const auto kept = diagnostics();
  // Six failed starts add six texts, which fit in the sixteen kept, so none has been pushed out.
  for (const auto& c : cases)
    EXPECT_NE(std::find(kept.begin(), kept.end(), "WhatsApp native setup unavailable: " + std::string(c.error)),
              kept.end());
  EXPECT_FALSE(fs::exists(env.home() / "Library" / "Logs"));
}

TEST_F(WhatsappStartUp, FolderAndReadFailuresHaveTheirTexts) {
  ::unsetenv("HOME");
  EXPECT_EQ(prepare(app->handle()).error(), kCannotLocateSettings);
  ::setenv("HOME", env.home().c_str(), 1);

  fs::create_directories(data.parent_path());
  spill(data, "a file where the folder belongs");
  EXPECT_EQ(prepare(app->handle()).error(), kCannotCreateSettingsDir);
  fs::remove(data);

  // A folder in the file's place gives a read error other than not_found, so prepare must not fall
  // back to default settings.
  fs::create_directories(file);  // unreadable as a file, and not missing
  EXPECT_EQ(prepare(app->handle()).error(), kCannotReadSettings);
  EXPECT_FALSE(lock_state()->settings_path);
}

TEST_F(WhatsappStartUp, AFailedSaveKeepsTheStateButStartsNoTask) {
  // A folder under the temporary's name makes the save fail after prepare has already swapped in
  // the new State.
  fs::create_directories(data / "whatsapp-web-native.tmp");
  lock_state()->nonce = std::string(32, 'f');
  auto [old_signal, old_signal_rx] = core::oneshot<void>();
  lock_state()->unload_signal = std::move(old_signal);

  EXPECT_EQ(prepare(app->handle()).error(), "Cannot write WhatsApp settings");
  EXPECT_FALSE(start());
  EXPECT_FALSE(fs::exists(file));
  auto st = lock_state();
  EXPECT_EQ(st->settings_path, file);
  EXPECT_TRUE(st->nonce.empty());
  EXPECT_FALSE(st->unload_signal);
  // The old State, with its sender, is destroyed as prepare returns, even on the failed save. A
  // wait of zero therefore already finds the channel closed.
  EXPECT_EQ(old_signal_rx.recv_for(0ms).status, core::RecvStatus::closed);
}

TEST_F(WhatsappStartUp, RestoresTheHiddenViewOnlyWhenTheSettingsSaySo) {
  fs::create_directories(data);
  // Atomic because the restorer runs on the task's thread. It is captured by reference, so each
  // task is received from before this variable goes away.
  std::atomic<int> calls{0};
  set_hidden_view_restorer([&](const shell::AppHandle&) -> core::Status {
    ++calls;
    return core::fail("no view here");
  });

  spill(file, "{\"storeId\":" + kIds + "}");
  ASSERT_TRUE(start());
  // initialize restores before its first emission, so once an event is there, a count of zero is
  // final.
  ASSERT_FALSE(first_events().empty());
  EXPECT_EQ(calls, 0);
  stop.request_stop();
  task->recv();

  // A failing restorer, and a missing one, leave the status task running.
  for (bool with_restorer : {true, false}) {
    if (!with_restorer) set_hidden_view_restorer({});
    spill(file, "{\"storeId\":" + kIds + ",\"restoreSession\":true}");
    {
      // Without the clearing, first_events would return the previous run's event at once. The new
      // run does emit again, because prepare swaps in a State with no last status.
      std::lock_guard lock(app->rec->mutex);
      app->rec->events.clear();
    }
    // A stop source cannot be reset once stopped; with the old one the new task would end before
    // emitting.
    stop = std::stop_source();
    ASSERT_TRUE(start());
    ASSERT_FALSE(first_events().empty()) << with_restorer;
    stop.request_stop();
    task->recv();
  }
  EXPECT_EQ(calls, 1);
  // One text for the failing restorer and one for the missing one. The whole process-wide ring is
  // compared, so it must hold nothing from before.
  EXPECT_EQ(diagnostics(), (std::vector<std::string>{"WhatsApp hidden session could not be restored",
                                                     "WhatsApp hidden session could not be restored"}));
}

}  // namespace
}  // namespace whatsapp_web
