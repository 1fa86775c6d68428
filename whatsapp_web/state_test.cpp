/*
 * Checks saving, status derivation and emission separately. The save and derivation tests work on
 * a local State and need no lock, while the emission tests use the process-wide one and reset it
 * first, since a last status left by an earlier test would suppress the first event. Save failures
 * are provoked with real folders placed in the way, and the derivation runs from a table at a
 * fixed instant.
 */
#include "whatsapp_web/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/testing/test_backend.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace whatsapp_web {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::slurp;
using testsupport::spill;
using namespace std::chrono_literals;

class WhatsappSave : public testsupport::IsolatedTest {
 protected:
  fs::path dir = env.root() / "data";
  fs::path target = dir / "whatsapp-web-native.json";
  fs::path temp = dir / "whatsapp-web-native.tmp";
  State st;
  Settings candidate = Settings::defaults();

  void SetUp() override {
    fs::create_directories(dir);
    // The file itself is not created; a test that needs old content writes it.
    st.settings_path = target;
  }
};

TEST_F(WhatsappSave, WritesTheFileWholeWithMode0600) {
  spill(target, "old");
  ::chmod(target.c_str(), 0644);
  // A stale temporary from an earlier failed save, more open than it should be.
  spill(temp, "stale and longer than the new content could ever be, to catch a missing truncate");
  ::chmod(temp.c_str(), 0666);
  // With a umask of 0 nothing narrows the mode of a new file, so the 0600 below must come from
  // save itself.
  mode_t old_umask = ::umask(0);

  // Differs from the defaults in st.settings, so the byte comparison shows that the candidate was
  // written and not the State's own settings.
  candidate.previews_enabled = true;
  // The umask is put back before the assertion, because a failed ASSERT leaves the test at once
  // and the process would keep the umask of 0.
  auto saved = save(st, candidate);
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(slurp(target), encode_settings(candidate));
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(WhatsappSave, FailuresKeepTheFileAndAnswerTheirText) {
  // A default State has no path, and save answers before it touches the disk.
  EXPECT_EQ(save(State{}, candidate).error(), "WhatsApp settings are unavailable");

  spill(target, "previous");
  fs::create_directory(temp);  // the temporary cannot be made
  EXPECT_EQ(save(st, candidate).error(), "Cannot write WhatsApp settings");
  EXPECT_EQ(slurp(target), "previous");
  fs::remove(temp);

  fs::remove(target);
  fs::create_directories(target / "occupied");  // the rename cannot go over a full folder
  EXPECT_EQ(save(st, candidate).error(), "Cannot replace WhatsApp settings");
  EXPECT_TRUE(fs::is_directory(target / "occupied"));

  // save does not create the parent folder; prepare does that before it calls save.
  st.settings_path = env.root() / "missing" / "whatsapp-web-native.json";
  EXPECT_EQ(save(st, candidate).error(), "Cannot write WhatsApp settings");
}

// --- status derivation

struct StatusCase {
  // Printed with a failed check to tell which row it was.
  const char* name;
  bool disconnecting;
  bool has_nonce;
  std::optional<std::chrono::milliseconds> age;  // of the last bridge message
  bool linked;
  bool ever_linked;
  bool want_active;
  bool want_linked;
  std::uint32_t want_unread;
  const char* want_label;
};

TEST(WhatsappStatusFor, FollowsTheBridgeAndTheSettings) {
  // The two rows around 30 s pin the limit: 29,999 ms truncates to 29 and is active, 30,000 ms
  // gives 30 and is not. The last two rows have a fresh, linked bridge, so the missing nonce or
  // the disconnect alone must turn it off.
  const StatusCase cases[] = {
      {"no message yet", false, true, std::nullopt, false, false, false, false, 0, "Needs QR scan"},
      {"no message, linked before", false, true, std::nullopt, false, true, false, false, 0,
       "Session expired \u2014 reconnect"},
      {"fresh linked", false, true, 0ms, true, false, true, true, 7, "Connected"},
      {"linked 29.999 s ago", false, true, 29'999ms, true, true, true, true, 7, "Connected"},
      {"linked 30 s ago", false, true, 30'000ms, true, true, false, false, 0,
       "Session expired \u2014 reconnect"},
      {"not linked with a count", false, true, 1'000ms, false, false, true, false, 0, "Needs QR scan"},
      {"no nonce", false, false, 0ms, true, false, false, false, 0, "Needs QR scan"},
      {"disconnecting", true, true, 0ms, true, true, false, false, 0, "Session expired \u2014 reconnect"},
  };
  // A fixed instant keeps the ages exact; with the real clock the 29.999 s row could slip over the
  // limit.
  const Instant now = Instant{} + 1h;
  for (const auto& c : cases) {
    State st;
    st.disconnecting = c.disconnecting;
    if (c.has_nonce) st.nonce = std::string(32, 'a');
    if (c.age) st.last_seen = now - *c.age;
    st.linked = c.linked;
    // Never zero in the input, so an expected 0 shows that the count was masked for a view that is
    // not linked.
    st.unread = 7;
    st.settings.ever_linked = c.ever_linked;
    WhatsappWebStatus s = status_for(st, now);
    EXPECT_EQ(s.bridge_active, c.want_active) << c.name;
    EXPECT_EQ(s.linked, c.want_linked) << c.name;
    EXPECT_EQ(s.connected, c.want_linked) << c.name;
    EXPECT_EQ(s.unread, c.want_unread) << c.name;
    EXPECT_EQ(s.display_label, c.want_label) << c.name;
    EXPECT_EQ(s.disconnecting, c.disconnecting) << c.name;
  }
}

TEST(WhatsappStatusFor, PayloadHasItsKeysInOrderAndTheSettingsFlags) {
  State st;
  st.settings.shabbat_hold = true;
  st.settings.previews_enabled = true;
  // No message was ever seen, so the instant passed has no effect. The whole text is compared
  // because a key-by-key check would miss a changed order.
  EXPECT_EQ(core::dump_compact(to_json(status_for(st, Instant{}))),
            "{\"linked\":false,\"unread\":0,\"shabbatHold\":true,\"bridgeActive\":false,"
            "\"displayLabel\":\"Needs QR scan\",\"previewsEnabled\":true,\"connected\":false,"
            "\"profile\":\"whatsapp-web-profile\",\"source\":\"whatsapp\",\"mode\":\"web-embed\","
            "\"lastNotification\":null,\"disconnecting\":false}");
}

// --- emission

TEST(WhatsappEmitStatus, EmitsToMainOnlyAndOnlyOnChange) {
  shelltest::TestApp app;
  app.view("main");
  // A second view, so that an event sent to every view would be noticed by the label check below.
  app.view("whatsapp-web");
  *lock_state() = State{};

  emit_status(app.handle());
  // Nothing changed since the first call, so this one must add no event.
  emit_status(app.handle());
  ASSERT_EQ(app.rec->events_named("whatsapp-status").size(), 1u);

  // The temporary guard is released at the end of this statement, before emit_status takes the
  // lock.
  lock_state()->settings.shabbat_hold = true;
  emit_status(app.handle());
  auto events = app.rec->events_named("whatsapp-status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["shabbatHold"], true);
  {
    // The list is read directly here, so the recorder's own mutex is taken for the loop.
    std::lock_guard lock(app.rec->mutex);
    for (const auto& [label, event] : app.rec->events) EXPECT_EQ(label, "main");
  }
  ASSERT_TRUE(lock_state()->last_status);
  EXPECT_TRUE(lock_state()->last_status->shabbat_hold);
}

TEST(WhatsappEmitStatus, RecordsTheStatusEvenWithNoViewToReceiveIt) {
  shelltest::TestApp app;  // no "main" view: nothing receives the event
  *lock_state() = State{};
  emit_status(app.handle());
  EXPECT_TRUE(lock_state()->last_status);
  app.view("main");
  // The status equals the one recorded while no view existed, so the late view gets nothing until
  // something changes. This is why start_up_with waits for the main page to load before the first
  // emission.
  emit_status(app.handle());
  EXPECT_TRUE(app.rec->events_named("whatsapp-status").empty());
}

}  // namespace
}  // namespace whatsapp_web
