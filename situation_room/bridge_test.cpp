/*
 * Runs the bridge against a scripted helper process and checks what callers, the status cache and
 * event listeners see. Each test sets a scenario of rules before its first request, because that
 * request is what starts the helper, then compares replies with the lines sent and the events
 * recorded. Process ids tell whether a helper was reused or replaced. The timing cases depend on
 * the gaps between their delays and time-outs, so those numbers must change together.
 */
#include "situation_room/bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "situation_room/room_test_fixture.h"

namespace {

using namespace roomtest;
using namespace situation_room;

class BridgeTest : public HelperTest {
 protected:
  std::shared_ptr<Bridge> bridge = make_bridge(services());
  core::Result<Json> status(std::chrono::milliseconds timeout = 10s) {
    return bridge->request({{"action", "status"}}, timeout);
  }
};

TEST_F(BridgeTest, FirstRequestStartsTheHelperAndLaterOnesReuseIt) {
  auto first = status();
  ASSERT_TRUE(first) << first.error();
  auto second = bridge->request({{"action", "scan"}, {"id", 999}}, 10s);
  ASSERT_TRUE(second) << second.error();
  // Equal process ids show that the second request started no new helper.
  EXPECT_EQ((*first)["pid"], (*second)["pid"]);
  const auto lines = sent();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Json::parse(R"({"action":"status","id":1})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"action":"scan","id":2})"));  // our id, not the caller's
}

TEST_F(BridgeTest, HelperPathProblems) {
  // Three failures in turn: no file, a directory, which is not a regular file, and a file without
  // execute permission, which passes the path check and fails at the start. None fills the slot,
  // so the same bridge can be asked again.
  std::filesystem::remove(helper());
  EXPECT_EQ(status().error(), kHelperMissing);
  std::filesystem::create_directory(helper());
  EXPECT_EQ(status().error(), kHelperMissing);
  std::filesystem::remove(helper());
  testsupport::spill(helper(), "not a program");
  ::chmod(helper().c_str(), 0644);
  EXPECT_EQ(status().error(), kHelperStartFailed);
}

TEST_F(BridgeTest, StatusesAreEnrichedAndNumberedAcrossRestarts) {
  scenario({{"status", {{"active", true}, {"joined", {"dot"}}, {"revision", 7}}},
            {"rules", {{{"action", "scan"}, {"exit", 0}}}}});
  auto first = status();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["joined"], Json::parse(R"(["chair","dot"])"));
  EXPECT_EQ((*first)["kokoroReady"], true);
  EXPECT_EQ((*first)["localChair"], Json::parse(R"({"installed":true,"local":true,"voiceReady":true})"));
  EXPECT_EQ((*first)["ready"], true);
  // The helper's 7 moves to graphRevision, while revision is the bridge's own count and begins at
  // 1.
  EXPECT_EQ((*first)["graphRevision"], 7);
  EXPECT_EQ((*first)["revision"], 1);

  // The helper exits without a reply, so the end of its output is what completes this request.
  EXPECT_EQ(bridge->request({{"action", "scan"}}, 10s).error(), kGraphStopped);
  kokoro_ready = false;
  auto restarted = status();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE((*restarted)["pid"], (*first)["pid"]);
  EXPECT_EQ((*restarted)["ready"], false);
  EXPECT_EQ((*restarted)["kokoroReady"], false);
  EXPECT_EQ((*restarted)["localChair"]["voiceReady"], false);
  EXPECT_EQ((*restarted)["joined"], Json::parse(R"(["dot"])"));

  const auto statuses = audio_events();
  // The first reply, the failure after the exit and the restarted helper's reply, numbered 1, 2
  // and 3 though two processes were involved.
  ASSERT_EQ(statuses.size(), 3u);
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i]["revision"], i + 1);
  EXPECT_TRUE(is_failure(statuses[1]));
  // A failure status is made by the bridge and does not pass through handle_line, which adds that
  // key.
  EXPECT_FALSE(statuses[1].contains("graphRevision"));
  EXPECT_EQ(bridge->cached_status().value(), statuses[2]);
}

TEST_F(BridgeTest, DeathWithThreeWaitingRequests) {
  voice::CLAIMED = true;
  scenario({{"rules",
             {{{"action", "call"}, {"times", 2}, {"no_reply", true}},
              {{"action", "call"}, {"no_reply", true}, {"emit", {{{"after_ms", 50}, {"exit", 1}}}}}}}});
  std::vector<std::future<core::Result<Json>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return bridge->request({{"action", "call"}}, 10s); }));
    // Waiting for each line keeps the order the rules count on: two calls left unanswered, and the
    // third one setting off the exit.
    ASSERT_TRUE(wait_for_sent(static_cast<std::size_t>(i + 1)));
  }
  for (auto& call : calls) EXPECT_EQ(call.get().error(), kGraphStopped);
  const auto statuses = audio_events();
  // One death gives one status, however many requests were waiting.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_TRUE(is_failure(statuses[0]));
  EXPECT_FALSE(voice::CLAIMED);
  EXPECT_TRUE(status());  // a new helper
}

TEST_F(BridgeTest, LateAndReorderedReplies) {
  scenario({{"rules",
             {{{"action", "call"}, {"delay_ms", 300}, {"reply_status", {{"answer", "call"}}}},
              {{"action", "status"}, {"reply_status", {{"answer", "status"}}}},
              {{"action", "hangup"}, {"delay_ms", 300}, {"reply_status", {{"answer", "late"}}}}}}});
  // The call is answered after 300 ms and the later status request at once, so replies arrive in
  // reverse order and only their ids can match them.
  auto call = std::async(std::launch::async, [&] { return bridge->request({{"action", "call"}}, 10s); });
  ASSERT_TRUE(wait_for_sent(1));
  EXPECT_EQ(status().value()["answer"], "status");
  EXPECT_EQ(call.get().value()["answer"], "call");

  // A reply after its request gave up reaches nobody, but its status is cached.
  EXPECT_EQ(bridge->request({{"action", "hangup"}}, 50ms).error(), kGraphNoResponse);
  // publish fills the cache before it emits, so once this event is seen the cache can be checked.
  ASSERT_TRUE(wait_for([](const std::vector<Event>& e) { return !e.empty() && e.back().payload.value("answer", "") == "late"; }));
  EXPECT_EQ(bridge->cached_status().value()["answer"], "late");
}

TEST_F(BridgeTest, RepliesCarryTheHelpersOwnKeysAndSentences) {
  scenario({{"rules",
             {{{"action", "end"}, {"reply_status", {{"hangupFailed", {"claude"}}}}},
              {{"action", "floor"}, {"ok", false}, {"error", "Call this seat before handing it the floor."}},
              {{"action", "mute"}, {"ok", false}}}}});
  EXPECT_EQ(bridge->request({{"action", "end"}}, 10s).value()["hangupFailed"], Json::parse(R"(["claude"])"));
  EXPECT_EQ(bridge->request({{"action", "floor"}}, 10s).error(), "Call this seat before handing it the floor.");
  // A refusal without a sentence of its own gets the general one.
  EXPECT_EQ(bridge->request({{"action", "mute"}}, 10s).error(), kAudioOperationFailed);
  EXPECT_TRUE(bridge->request(nullptr, 10s));
  // A null payload turns into an object holding just the id, here 4 as the fourth request on this
  // bridge.
  EXPECT_EQ(sent().back(), Json::parse(R"({"id":4})"));
}

TEST_F(BridgeTest, UnsolicitedLines) {
  voice::CLAIMED = true;
  const Json line = {{"seat", "dot"}, {"text", "Hello room"}, {"at", 1767225600000}};
  scenario({{"greeting",
             {{{"raw", "not json"}},
              {{"long_line_bytes", kMaxHelperLineBytes + 100}},
              {{"line", {{"event", "line"}, {"line", line}}}},
              {{"line", {{"event", "status"}, {"status", {{"active", true}, {"error", "busy"}}}}}}}},
            {"rules", {{{"action", "scan"}, {"patch", {{"active", false}, {"error", "The microphone is gone."}}}}}}});
  // Lines are handled in order, so once this reply is back, those printed before it have been
  // emitted.
  ASSERT_TRUE(status());
  auto all = events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].name, kLineEvent);
  EXPECT_EQ(all[0].payload, line);
  EXPECT_EQ(all[1].payload["error"], "busy");
  EXPECT_TRUE(voice::CLAIMED);  // active: the claim stays

  ASSERT_TRUE(bridge->request({{"action", "scan"}}, 10s));
  EXPECT_FALSE(voice::CLAIMED);  // inactive with an error
}

TEST_F(BridgeTest, AStaleReaderPublishesNothing) {
  // The first helper exits while a child of it keeps its output open, then writes a status.
  scenario({{"rules",
             {{{"action", "scan"},
               {"times", 1},
               {"exit", 0},
               {"linger_ms", 500},
               {"linger_line", {{"event", "status"}, {"status", {{"floor", "stale"}}}}}}}}});
  ASSERT_TRUE(status());
  // Gives up at 200 ms, while the child still holds the output open until about 500 ms, so the
  // reader has seen no end yet.
  EXPECT_EQ(bridge->request({{"action", "scan"}}, 200ms).error(), kGraphNoResponse);
  auto second = status();  // finds the first helper gone and starts another
  ASSERT_TRUE(second) << second.error();
  std::this_thread::sleep_for(800ms);  // past the child's line and the end of its output
  for (const auto& s : audio_events()) {
    // The old reader returns at the generation check, both for the late line and for the end of
    // output, so no failure status appears either.
    EXPECT_FALSE(is_failure(s));
    EXPECT_NE(s["floor"], "stale");
  }
  EXPECT_TRUE(status());
}

TEST_F(BridgeTest, AHelperThatStopsReadingIsEndedInsteadOfBlockingEveryone) {
  scenario({{"rules", {{{"action", "status"}, {"times", 1}, {"stop_reading", true}}}}});
  auto first = status();
  ASSERT_TRUE(first) << first.error();
  // 200,000 samples written as "0.25," come to about 1 MB, far more than a pipe buffers, so the
  // write cannot finish while nobody reads.
  Json pcm = {{"action", "pcm"}, {"seat", "dot"}, {"samples", std::vector<double>(200'000, 0.25)}};
  EXPECT_EQ(bridge->request(pcm, 300ms).error(), kGraphNoResponse);
  // The failure event shows that the reader has marked this output as ended, so the next request
  // is sure to start a new helper.
  ASSERT_TRUE(wait_for([](const std::vector<Event>& e) { return !e.empty() && is_failure(e.back().payload); }));
  auto next = status();
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE((*next)["pid"], (*first)["pid"]);
}

}  // namespace
