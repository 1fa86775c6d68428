// Discovery on the scripted machine: each seat's entry as the machine stands, the seat error's
// lifetime, the observers of apps starting and ending, idle taps let go between rooms, and the
// fixes.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "helpers/mirelo/guest_tap.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/voice_app.h"
#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using core::Json;
using sim::CallSim;
using sim::Machine;
using sim::VoiceApp;

// Sends a scan first, so the entry shows the machine as it is now. It also clears a seat error, so
// tests about errors read sim.status() instead.
Json entryOf(CallSim& sim, const std::string& seat) { return sim.send({{"action", "scan"}})->at("status")["discovery"][seat]; }

// Each case gets a fresh machine with Claude's app running as pid 701, and its scene changes that
// machine before the entry is read.
TEST(DiscoveryTest, EachSeatsEntry) {
  struct Case {
    const char* name;
    std::function<void(CallSim&, VoiceApp&)> scene;
    const char* status;
    const char* fix;
    // The label comes from the start control that the scan found. "Duet" is the fallback for when
    // there is no target: the app is not running, trust is off, the control is gone or the seat
    // has joined.
    const char* callLabel = "Talk with Claude";
  };
  const std::vector<Case> cases = {
      {"installed, not running",
       [](CallSim& s, VoiceApp&) { s.machine.workspace->removeRunning(701); }, "Installed, not running", "open",
       "Duet"},
      {"ready", nullptr, "Ready", ""},
      {"not trusted", [](CallSim& s, VoiceApp&) { s.machine.permissions->accessibility = false; },
       "Needs Accessibility", "accessibility", "Duet"},
      {"no BlackHole", [](CallSim& s, VoiceApp&) { s.machine.devices->setBlackHole(std::nullopt); }, "Needs BlackHole",
       "blackhole"},
      {"the app records from the microphone",
       [](CallSim&, VoiceApp& app) { app.recordFrom({Machine::kMicrophone}); }, "Needs BlackHole input", "open"},
      {"no start control", [](CallSim&, VoiceApp& app) { app.composer->remove_child(app.start); }, "Running", "open",
       "Duet"},
      {"joined",
       [](CallSim& s, VoiceApp&) {
         // Joining takes all three steps: a running room, the call, and the answer to the request
         // the helper sent last.
         s.startRoom();
         s.send({{"action", "call"}, {"seat", "claude"}});
         s.replyTo(s.lastID());
       },
       "Joined \u00b7 gated", "", "Duet"},  // a session is tested for its end, no target looked for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    VoiceApp claude(sim.machine, "claude", 701);
    if (c.scene) c.scene(sim, claude);
    const Json entry = entryOf(sim, "claude");
    EXPECT_EQ(entry["status"], c.status);
    EXPECT_EQ(entry["fix"], c.fix);
    EXPECT_EQ(entry["callLabel"], c.callLabel);
    // Holds for the app that is not running as well, since installed and running are judged
    // separately.
    EXPECT_EQ(entry["installed"], true);
    EXPECT_EQ(entry["ready"], std::string(c.status) == "Ready");
  }
}

// With the start control removed, the call fails and the plain entry is "Running" with the fix
// "open", which a seat error may replace. observeDiscovery is needed here for the timer and the
// app observer.
TEST(DiscoveryTest, ASeatErrorShowsUntilTheNextCallFixScanOrAppChange) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  claude.composer->remove_child(claude.start);
  sim.onQueue([&] { sim.room->observeDiscovery(); });
  sim.startRoom();
  // An ASSERT inside a lambda leaves only the lambda; the test itself goes on after a failure
  // here.
  auto fail = [&] {
    sim.send({{"action", "call"}, {"seat", "claude"}});
    ASSERT_EQ(sim.room->seatErrors().at("claude"), unidentifiedCallFailure("claude"));
  };
  auto shown = [&] {
    const Json entry = sim.status()["discovery"]["claude"];
    return entry["status"] == "Still gated" && entry["message"] == unidentifiedCallFailure("claude") &&
           entry["fix"] == "open" && entry["ready"] == false;
  };

  fail();
  EXPECT_TRUE(shown());
  // Five seconds cover the timer scans at 2 s and 4 s, neither of which clears seatErrors_.
  sim.run(5s);  // status reports and timer scans keep it
  EXPECT_TRUE(shown());
  sim.send({{"action", "scan"}});
  EXPECT_FALSE(shown());

  fail();
  sim.machine.guestApps->appsChanged();  // any app starting or ending on the desktop
  // The observer only queues its work, so the error is cleared when the queue runs, not in
  // appsChanged.
  sim.control->runReady();
  EXPECT_FALSE(shown());

  fail();
  sim.send({{"action", "fix"}, {"seat", "claude"}});
  EXPECT_FALSE(shown());

  // A more basic problem is shown instead.
  fail();
  sim.machine.permissions->accessibility = false;
  // One timer period is enough for a new scan. The error is still held, but the entry's fix is now
  // "accessibility", which errorMayShow does not let it replace.
  sim.run(2s);
  EXPECT_EQ(sim.status()["discovery"]["claude"]["status"], "Needs Accessibility");
}

TEST(DiscoveryTest, AnAppWithoutAudioYetIsNotReadyYet) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  // With bundle taps off and no audio process for pid 701, there is nothing to tap, so the call is
  // answered with an error at once.
  sim.machine.taps->bundleTaps = false;
  sim.machine.taps->setProcesses(701, {});
  sim.startRoom();
  const auto reply = sim.send({{"action", "call"}, {"seat", "claude"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], guestProcessNotReady("claude"));
  const Json entry = (*reply)["status"]["discovery"]["claude"];
  // The scan picks this status by comparing the stored error with guestProcessNotReady, so the
  // call and the scan must use the same sentence; any other text would show as "Still gated".
  EXPECT_EQ(entry["status"], "Audio not ready yet");
  EXPECT_EQ(entry["message"], guestProcessNotReady("claude"));
}

TEST(DiscoveryTest, ObserversAreRegisteredOnceAndEachChangeIsPublished) {
  CallSim sim;
  sim.onQueue([&] { sim.room->observeDiscovery(); });
  sim.onQueue([&] { sim.room->observeDiscovery(); });
  EXPECT_EQ(sim.machine.guestApps->observers(), 1u);
  // Drops the lines written so far, so that the count below covers the app change alone.
  sim.take();
  VoiceApp dot(sim.machine, "dot", 601);  // an app starts
  sim.machine.guestApps->appsChanged();
  EXPECT_TRUE(sim.take().empty());  // handed to the room's queue
  sim.control->runReady();
  const auto lines = sim.take();
  // Exactly one line: a second observer would have queued a second scan and published twice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "status");
  EXPECT_EQ(lines[0]["status"]["discovery"]["dot"]["status"], "Ready");
}

TEST(DiscoveryTest, AnIdleTapIsLetGoWhileNoRoomRuns) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  // Starting a room with the guest listed opens its tap before any call is made.
  sim.send({{"action", "start"}, {"guests", {"claude"}}});
  EXPECT_TRUE(sim.room->hasTap("claude"));
  sim.send({{"action", "scan"}});
  EXPECT_TRUE(sim.room->hasTap("claude"));  // the room runs
  sim.send({{"action", "end"}});
  sim.send({{"action", "scan"}});
  EXPECT_FALSE(sim.room->hasTap("claude"));
  // The platform's own count shows that the tap was really closed, not just forgotten by the room.
  EXPECT_EQ(sim.machine.taps->open("claude"), 0);
}

// Each case checks the reply and all four kinds of side effect, so a fix that also set off another
// one would fail.
TEST(FixTest, EachKindOfFix) {
  struct Case {
    const char* name;
    std::string seat;
    bool running;  // Claude's app runs, its start control showing
    std::function<void(CallSim&)> scene;
    std::string error;  // empty: ok
    std::vector<std::string> pages{}, launched{};
    int settings = 0, blackHoles = 0;
  };
  auto installed = [](CallSim& s) { s.machine.guestApps->setInstalled("claude", "com.anthropic.claudefordesktop"); };
  auto untrusted = [](CallSim& s) { s.machine.permissions->accessibility = false; };
  // The trailing values are positional: pages, launched, settings, blackHoles. "{}, {}, 0, 1"
  // therefore means no page, no launch, no settings and one BlackHole added.
  const std::vector<Case> cases = {
      {"not a guest seat", "you", false, nullptr, kUnknownGuestSeat},
      {"ChatGPT's download page", "dot", false, nullptr, "", {kDotDownloadPage}},
      {"Claude's download page", "claude", false, nullptr, "", {kClaudeDownloadPage}},
      {"the installed app opens", "claude", false, installed, "", {}, {"claude"}},
      {"an installed app that cannot start", "claude", false,
       [&](CallSim& s) {
         installed(s);
         // The launcher refuses at once, so nothing counts as launched and the reply itself
         // carries the error.
         s.machine.fixes->refuseLaunch = true;
       },
       kGuestUninstalled},
      {"the accessibility settings", "claude", true, untrusted, "", {}, {}, 1},
      {"no accessibility settings to show", "claude", true,
       [&](CallSim& s) {
         untrusted(s);
         // The attempt is counted even though the settings do not open, hence 1 beside the error.
         s.machine.fixes->settingsOpen = false;
       },
       kOpenAccessibilitySettings, {}, {}, 1},
      {"BlackHole made", "claude", true, [](CallSim& s) { s.machine.devices->setBlackHole(std::nullopt); }, "", {}, {},
       0, 1},
      {"a ready seat: nothing", "claude", true, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallSim sim;
    std::optional<VoiceApp> claude;
    if (c.running) claude.emplace(sim.machine, "claude", 701);
    if (c.scene) c.scene(sim);
    const auto reply = sim.send({{"action", "fix"}, {"seat", c.seat}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], c.error.empty()) << *reply;
    if (!c.error.empty()) {
      EXPECT_EQ((*reply)["error"], c.error);
    }
    EXPECT_EQ(sim.machine.fixes->pages(), c.pages);
    EXPECT_EQ(sim.machine.fixes->launched(), c.launched);
    EXPECT_EQ(sim.machine.fixes->settingsShown(), c.settings);
    EXPECT_EQ(sim.machine.fixes->blackHolesAdded(), c.blackHoles);
  }
}

TEST(FixTest, ALaunchThatFailsLaterShowsInTheSeatsEntry) {
  CallSim sim;
  sim.machine.guestApps->setInstalled("claude", "com.anthropic.claudefordesktop");
  // The reply is ok because the launch has only begun; its outcome comes later through the
  // callback.
  ASSERT_EQ(sim.send({{"action", "fix"}, {"seat", "claude"}})->at("ok"), true);
  sim.take();
  ASSERT_TRUE(sim.machine.fixes->completeLaunch(false));  // from the launcher's own thread
  EXPECT_TRUE(sim.take().empty());
  // The callback stores the error, scans and publishes on the room's queue, so nothing was written
  // before this.
  sim.control->runReady();
  const auto lines = sim.take();
  ASSERT_EQ(lines.size(), 1u);
  const Json entry = lines[0]["status"]["discovery"]["claude"];
  EXPECT_EQ(entry["status"], "Still gated");
  EXPECT_EQ(entry["message"], kGuestCouldNotOpen);
  EXPECT_EQ(entry["fix"], "open");
}

TEST(FixTest, NothingForAJoinedSeat) {
  CallSim sim;
  VoiceApp dot(sim.machine, "dot", 601);
  sim.startRoom();
  sim.send({{"action", "call"}, {"seat", "dot"}});
  ASSERT_EQ(sim.replyTo(sim.lastID())->at("ok"), true);
  // fix returns before it scans because the seat has a session, so the settings stay closed. The
  // seat also stays joined, as the scan tests for a call's end only while trusted.
  sim.machine.permissions->accessibility = false;  // the entry would offer a fix
  const auto reply = sim.send({{"action", "fix"}, {"seat", "dot"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ(sim.machine.fixes->settingsShown(), 0);
  EXPECT_EQ((*reply)["status"]["joined"], Json::array({"dot"}));
}

}  // namespace
}  // namespace mirelo
