// The room's protocol on the scripted machine: each row's answer, the status report, and the
// discovery timer.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers/mirelo/calls.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"
#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using core::Json;

// The protocol's kinds of value.
std::string kind(const Json& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  // The integer test has to come before is_number(), which is true for integers too: with the two
  // swapped, 2 would be called "number" and the keys of kReport that allow only "integer" would
  // fail.
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  // What none of the tests above claims ends here, so an absent error shows up as "null".
  return "null";
}

// Every key of the status report with its kind (or kinds).
const std::map<std::string, std::vector<std::string>> kReport = {
    {"active", {"boolean"}},
    {"floor", {"string"}},
    {"cooldownUntil", {"number", "integer"}},
    {"revision", {"integer"}},
    {"amplitudes", {"object"}},
    {"gates", {"object"}},
    {"bargeLatencyMs", {"number", "integer"}},
    {"muted", {"boolean"}},
    {"supported", {"boolean"}},
    {"ready", {"boolean"}},
    {"blackholeInstalled", {"boolean"}},
    {"blackholeLoaded", {"boolean"}},
    {"appSeatsReady", {"boolean"}},
    {"blackholeFeedRunning", {"boolean"}},
    {"blackholeFeedFrames", {"integer"}},
    {"blackholeFeedSampleRate", {"number", "integer"}},
    {"blackholeFeedChannels", {"integer"}},
    {"blackholeFeedError", {"string", "null"}},
    {"eventPostingGranted", {"boolean"}},
    {"accessibilityGranted", {"boolean"}},
    {"discovery", {"object"}},
    {"driverRestartRequired", {"boolean"}},
    {"joined", {"array"}},
    {"lastFallback", {"string"}},
    {"error", {"string", "null"}},
};

// Every reply is exactly {"id", "ok", "status"}, with "error" when ok is false.
void expectReplyShape(const Json& reply) {
  // A fatal assertion leaves only this helper, and the calling test goes on. It is needed here
  // because value() below throws on anything but an object.
  ASSERT_TRUE(reply.is_object()) << reply;
  std::vector<std::string> keys;
  // The expected lists are alphabetical, with "error" ahead of "id", so the comparison counts on
  // the object giving its keys in sorted order. Comparing the whole list catches an extra key as
  // well as a missing one.
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  // A reply without "ok" is taken as a success here and still fails, since its keys then lack
  // "ok".
  if (reply.value("ok", true))
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "ok", "status"})) << reply;
  else
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "id", "ok", "status"})) << reply;
}

// A seat whose app is nowhere to be found.
Json notInstalled(const char* callLabel) {
  // The two guest seats differ only in callLabel: the tests expect "Call" for dot and "Duet" for
  // claude.
  return {{"installed", false},  {"running", false},
          {"ready", false},      {"status", "Not installed"},
          {"message", "Install the desktop app to include this seat."},
          {"fix", "download"},   {"callLabel", callLabel}};
}

// Builds a valid block of n equal samples, which a case then spoils or extends through `extra`.
Json pcm(std::size_t n, Json extra = Json::object()) {
  Json request = {{"id", 1}, {"action", "pcm"}, {"samples", std::vector<double>(n, 0.25)}};
  // Merged last, so a key in `extra` replaces the default: pcm(0, {{"samples", "0.5"}}) sends the
  // text, not the empty list.
  request.update(extra);
  return request;
}

// Table of requests, each sent as the first one to a new room. The pcm pair at the top of the
// range sits on kMaxPCMSamples: 9,600 samples are taken and 9,601 are refused.
TEST(RoomProtocolTest, EveryRowAnswers) {
  // This is 2^63, one more than INT64_MAX. It is parsed from text because no signed 64-bit literal
  // can hold it; the case expects it to be answered with id 0, not a wrapped negative number.
  const Json kBigID = Json::parse("9223372036854775808");
  struct Case {
    const char* name;
    Json request;
    std::optional<Json> reply;  // without "status"; none: parked, nothing written now
    Json status = Json::object();  // keys of the reply's status report that must match
  } cases[] = {
      {"unknown action", {{"action", "nope"}, {"id", 7}}, Json{{"id", 7}, {"ok", false}, {"error", kUnknownCommand}}},
      {"no action is status, no id is 0", Json::object(), Json{{"id", 0}, {"ok", true}}},
      {"action of another type is status", {{"id", 3}, {"action", 5}}, Json{{"id", 3}, {"ok", true}}},
      {"id 7.0", {{"id", 7.0}}, Json{{"id", 0}, {"ok", true}}},
      {"id true", {{"id", true}}, Json{{"id", 0}, {"ok", true}}},
      {"id \"7\"", {{"id", "7"}}, Json{{"id", 0}, {"ok", true}}},
      {"id beyond 64 bits", {{"id", kBigID}}, Json{{"id", 0}, {"ok", true}}},
      {"largest id", {{"id", INT64_MAX}}, Json{{"id", INT64_MAX}, {"ok", true}}},
      {"negative id", {{"id", -5}}, Json{{"id", -5}, {"ok", true}}},

      {"pcm of 9600 samples", pcm(9'600), Json{{"id", 1}, {"ok", true}}},
      {"pcm of 9601 samples", pcm(9'601), Json{{"id", 1}, {"ok", false}, {"error", kInvalidPCM}}},
      {"pcm without samples", {{"id", 1}, {"action", "pcm"}}, Json{{"id", 1}, {"ok", false}, {"error", kInvalidPCM}}},
      {"pcm samples not a list", pcm(0, {{"samples", "0.5"}}), Json{{"id", 1}, {"ok", false}, {"error", kInvalidPCM}}},
      {"pcm with a boolean", pcm(0, {{"samples", {0.5, true}}}), Json{{"id", 1}, {"ok", false}, {"error", kInvalidPCM}}},
      {"pcm with a text", pcm(0, {{"samples", {0.5, "0.5"}}}), Json{{"id", 1}, {"ok", false}, {"error", kInvalidPCM}}},
      {"pcm empty, odd keys", pcm(0, {{"seat", 5}, {"sampleRate", "fast"}}), Json{{"id", 1}, {"ok", true}}},
      {"pcm at a rate far off", pcm(4, {{"sampleRate", 1e-300}, {"samples", {1e300, -1e300, 0.5, 2}}}),
       Json{{"id", 1}, {"ok", true}}},

      {"floor to a guest not called", {{"id", 2}, {"action", "floor"}, {"seat", "dot"}},
       Json{{"id", 2}, {"ok", false}, {"error", kCallBeforeFloor}}},
      {"floor to a realtime seat", {{"id", 2}, {"action", "floor"}, {"seat", "dot"}, {"realtime", true}},
       Json{{"id", 2}, {"ok", true}}, {{"floor", "none"}, {"revision", 1}}},
      {"realtime only when true", {{"id", 2}, {"action", "floor"}, {"seat", "claude"}, {"realtime", "true"}},
       Json{{"id", 2}, {"ok", false}, {"error", kCallBeforeFloor}}},
      {"floor defaults to you", {{"id", 2}, {"action", "floor"}}, Json{{"id", 2}, {"ok", true}}, {{"revision", 1}}},
      {"floor to no seat at all", {{"id", 2}, {"action", "floor"}, {"seat", "guest"}}, Json{{"id", 2}, {"ok", true}},
       {{"revision", 0}}},

      {"mute without muted", {{"id", 4}, {"action", "mute"}}, Json{{"id", 4}, {"ok", true}},
       {{"muted", true}, {"floor", "you"}}},
      {"unmute", {{"id", 4}, {"action", "mute"}, {"muted", false}}, Json{{"id", 4}, {"ok", true}},
       {{"muted", false}, {"floor", "none"}}},
      {"barge", {{"id", 4}, {"action", "barge"}}, Json{{"id", 4}, {"ok", true}}, {{"floor", "you"}, {"revision", 1}}},

      {"drain waits for a room", {{"id", 5}, {"action", "drain"}, {"seat", "dot"}}, std::nullopt},
      {"end with nothing running", {{"id", 6}, {"action", "end"}}, Json{{"id", 6}, {"ok", true}},
       {{"hangupFailed", Json::array()}, {"active", false}, {"floor", "none"}}},
      {"context", {{"id", 6}, {"action", "context"}}, Json{{"id", 6}, {"ok", true}}, {{"contextDelivered", false}}},
      {"scan", {{"id", 6}, {"action", "scan"}}, Json{{"id", 6}, {"ok", true}},
       {{"discovery", {{"dot", notInstalled("Call")}, {"claude", notInstalled("Duet")}}}}},
      {"status", {{"id", 6}, {"action", "status"}}, Json{{"id", 6}, {"ok", true}}},

      // A machine without a microphone; no chair on the floor.
      {"start", {{"id", 8}, {"action", "start"}, {"guests", {"dot"}}},
       Json{{"id", 8}, {"ok", false}, {"error", kSelectMicrophone}}, {{"active", false}}},
      {"play", {{"id", 8}, {"action", "play"}, {"path", "/tmp/x.wav"}},
       Json{{"id", 8}, {"ok", false}, {"error", kChairWithoutFloor}}},
      // No room, no guest app.
      {"call", {{"id", 8}, {"action", "call"}, {"seat", "dot"}},
       Json{{"id", 8}, {"ok", false}, {"error", kRoomNotStarted}}, {{"joined", Json::array()}}},
      {"hangup of an app not running", {{"id", 8}, {"action", "hangup"}, {"seat", "dot"}}, Json{{"id", 8}, {"ok", true}}},
      {"hangup of no guest seat", {{"id", 8}, {"action", "hangup"}, {"seat", "you"}},
       Json{{"id", 8}, {"ok", false}, {"error", kUnknownGuestSeat}}},
      {"fix of an app not installed", {{"id", 8}, {"action", "fix"}, {"seat", "claude"}}, Json{{"id", 8}, {"ok", true}}},
      {"fix of no guest seat", {{"id", 8}, {"action", "fix"}, {"seat", "you"}},
       Json{{"id", 8}, {"ok", false}, {"error", kUnknownGuestSeat}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room for each case keeps floor, mute and revision from leaking into the next one.
    // Expected revisions therefore count from 0: 1 means that this request changed the floor once,
    // 0 that it left it alone.
    sim::SimRoom sim;
    sim.send(c.request);
    const auto lines = sim.take();
    // A parked request has no line to look at, so the case ends here. The loop never advances the
    // clock, so this shows only that nothing was written at once, not that no answer ever comes.
    if (!c.reply) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Fatal because lines[0] is read next. A failure ends the whole test, leaving later cases
    // unrun, and the trace above names the case that did it.
    ASSERT_EQ(lines.size(), 1u);
    expectReplyShape(lines[0]);
    // Works on a copy, since the status report is still needed below. What is left must match
    // exactly, including the error sentence and the id.
    Json head = lines[0];
    head.erase("status");
    EXPECT_EQ(head, *c.reply);
    // Only the keys a case lists are compared. They must be keys the reply really carries, because
    // operator[] on a constant Json does not add a missing one.
    for (const auto& [key, value] : c.status.items()) EXPECT_EQ(lines[0]["status"][key], value) << key;
  }
}

// Checks the report of a fresh room in full, then changes the machine under the same room and
// checks the keys that depend on it.
TEST(RoomProtocolTest, TheReportHasEveryKeyOfItsKind) {
  sim::SimRoom sim;
  sim.send({{"id", 1}});
  const Json status = sim.take().at(0)["status"];
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& [key, value] : status.items()) {
    // Fatal so that at() below cannot throw on a key the table does not know.
    ASSERT_TRUE(kReport.contains(key)) << "unexpected key " << key;
    const auto& kinds = kReport.at(key);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind(value)), kinds.end()) << key << " is " << kind(value);
  }
  // Together with the loop this proves the two key sets equal: every key seen is in the table, and
  // equal counts mean that none of the table's keys is absent.
  EXPECT_EQ(status.size(), kReport.size());
  EXPECT_EQ(status["amplitudes"], Json::parse(R"({"you":0.0,"chair":0.0,"dot":0.0,"claude":0.0})"));
  EXPECT_EQ(status["gates"], Json::parse(R"({"chair":true,"dot":true,"claude":true})"));
  EXPECT_EQ(status["blackholeFeedChannels"], 2);
  EXPECT_EQ(status["blackholeFeedSampleRate"], 48'000.0);
  // The room counts as ready although neither guest app is installed; the seats have their own
  // key, appSeatsReady.
  EXPECT_EQ(status["ready"], true);
  // No scan was asked for. Answering the first request runs an unforced one, so discovery is
  // already filled in.
  EXPECT_EQ(status["discovery"], Json({{"dot", notInstalled("Call")}, {"claude", notInstalled("Duet")}}));

  // What the machine answers shows through; installed follows loaded, with no driver to restart.
  struct Case {
    std::optional<DeviceID> blackHole;
    bool trusted;
    bool posting;
  } cases[] = {{std::nullopt, false, false}, {3, false, true}, {3, true, false}, {std::nullopt, true, true}};
  for (const auto& c : cases) {
    // No time passes between these requests, so the scan throttle holds throughout. The changes
    // must show all the same, which means these keys may not wait for the next scan.
    sim.machine.devices->setBlackHole(c.blackHole);
    sim.machine.permissions->accessibility = c.trusted;
    sim.machine.permissions->posting = c.posting;
    sim.send({{"id", 2}});
    const Json report = sim.take().at(0)["status"];
    const bool loaded = c.blackHole.has_value();
    EXPECT_EQ(report["blackholeLoaded"], loaded);
    EXPECT_EQ(report["blackholeInstalled"], loaded);
    EXPECT_EQ(report["driverRestartRequired"], false);
    // Needs both the loaded device and the accessibility grant. The cases cover all four pairings,
    // and only {3, true, false} gives true; event posting is off there, so it plays no part.
    EXPECT_EQ(report["appSeatsReady"], loaded && c.trusted);
    EXPECT_EQ(report["accessibilityGranted"], c.trusted);
    EXPECT_EQ(report["eventPostingGranted"], c.posting);
  }
}

// Sends three requests to one room, so a key that stuck to the room and not to its reply would
// turn up in a later line.
TEST(RoomProtocolTest, ExtraKeysBelongToTheirReplyOnly) {
  sim::SimRoom sim;
  sim.send({{"id", 1}, {"action", "context"}});
  sim.send({{"id", 2}, {"action", "end"}});
  sim.send({{"id", 3}});
  const auto lines = sim.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0]["status"].contains("contextDelivered"));
  EXPECT_FALSE(lines[0]["status"].contains("hangupFailed"));
  EXPECT_TRUE(lines[1]["status"].contains("hangupFailed"));
  // The plain status reply is back to the table's size, so neither contextDelivered nor
  // hangupFailed has stayed behind.
  EXPECT_EQ(lines[2]["status"].size(), kReport.size());
}

TEST(RoomProtocolTest, FailuresThatAreNotTheRoomsOwnAreLogged) {
  sim::SimRoom sim;
  // Without this, start is refused for want of a microphone, as the table of rows shows, and the
  // play below would not reach the reader.
  sim.machine.equip();
  sim.send({{"id", 1}, {"action", "start"}});
  sim.send({{"id", 2}, {"action", "floor"}, {"seat", "chair"}});
  // Gives the hand-over time to finish. If the chair did not hold the floor yet, play would fail
  // with kChairWithoutFloor, the room's own sentence, and nothing would be logged.
  sim.advance(500ms);
  sim.send({{"id", 3}, {"action", "play"}, {"path", ""}});      // the reader's own words
  sim.send({{"id", 4}, {"action", "floor"}, {"seat", "dot"}});  // the room's own sentence: not logged
  // Two requests fail but one line is expected, so the count also proves that the floor refusal
  // stayed out of the log.
  const auto log = sim.machine.log->containing("failed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("play failed: ")) << log[0];
}

// Tries both sides of the limit, with a forced scan in between.
TEST(RoomProtocolTest, UnforcedScansRunAtMostOncePer1800Ms) {
  sim::SimRoom sim;
  sim.send({{"id", 1}});
  const double first = sim.room->lastScan();
  EXPECT_EQ(first, sim.machine.clock->epochMS());
  // One millisecond short of kScanThrottleMs, so the next request leaves lastScan() as it was.
  sim.advance(1'799ms);
  sim.send({{"id", 2}});
  EXPECT_EQ(sim.room->lastScan(), first);
  sim.send({{"id", 3}, {"action", "scan"}});  // forced
  EXPECT_EQ(sim.room->lastScan(), first + 1'799);
  // Counted from the forced scan at first + 1,799, which moved the mark. Exactly 1,800 ms later is
  // enough for an unforced scan, giving 1,799 + 1,800 = 3,599.
  sim.advance(1'800ms);
  sim.send({{"id", 4}});
  EXPECT_EQ(sim.room->lastScan(), first + 3'599);
}

TEST(RoomProtocolTest, DiscoveryPublishesEveryTwoSeconds) {
  sim::SimRoom sim;
  // Run through onQueue because the room's members belong to the control queue. The first scan
  // happens inside this call but publishes nothing.
  sim.onQueue([&] { sim.room->observeDiscovery(); });
  EXPECT_TRUE(sim.take().empty());
  EXPECT_EQ(sim.room->lastScan(), sim.machine.clock->epochMS());  // the first scan, at once
  // Stops 1 ms before kDiscoveryPeriod is up; the next step completes the 2,000 ms and brings the
  // first event.
  sim.advance(1'999ms);
  EXPECT_TRUE(sim.take().empty());
  sim.advance(1ms);
  auto lines = sim.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "status");
  // An event holds only "event" and "status". It answers no request, so it has no "id" or "ok".
  EXPECT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0]["status"].size(), kReport.size());
  // Three more periods, at 4, 6 and 8 s after the start, which shows that the timer repeats.
  sim.advance(6s);
  EXPECT_EQ(sim.take().size(), 3u);
}

TEST(RoomProtocolTest, StopReturnsTheRoomToIdle) {
  sim::SimRoom sim;
  // All three calls run as one piece of work on the queue with no time passing, so the hand-over
  // to the chair is still pending when stop() comes.
  sim.onQueue([&] {
    // Makes the room active first; otherwise the check for false below would hold without stop()
    // doing anything.
    sim.room->mixer().activate();
    sim.room->mixer().setFloor("chair", sim.room->epochMS());
    sim.room->stop();
  });
  sim.send({{"id", 1}});
  const Json status = sim.take().at(0)["status"];
  EXPECT_EQ(status["active"], false);
  // A barge alone leaves the floor with "you", as the barge row shows, so this tells a full stop
  // from a mere interruption.
  EXPECT_EQ(status["floor"], "none");
  EXPECT_EQ(status["revision"], 2);  // the hand-over and the barge
  // The chair's hand-over must be dropped, not just delayed, or the chair would get the floor in
  // an idle room.
  EXPECT_EQ(sim.room->mixer().pending(), "none");
  EXPECT_TRUE(sim.take().empty());  // stop writes nothing itself
}

}  // namespace
}  // namespace mirelo
