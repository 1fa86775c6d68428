#include "situation_room/room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "situation_room/room_test_fixture.h"

namespace {

using namespace roomtest;
using namespace situation_room;
namespace fs = std::filesystem;

class RoomTest : public HelperTest {
 protected:
  RoomServices room_services() {
    // The base services leave synthesize and stop_all empty, so both are filled in here.
    auto s = services();
    s.stop_all = [this] { ++stops; };
    s.synthesize = [this](std::string_view text) -> core::Result<fs::path> {
      synthesized.push_back(std::string(text));
      // Runs between the two status checks of a chair turn, which lets a test move the floor at
      // exactly that moment.
      if (during_synthesis) during_synthesis();
      // The count makes each name different, so a second play cannot hide a file left by the
      // first.
      const auto wav = env.tmp() / ("tolvekos-tts-" + std::to_string(synthesized.size()) + ".wav");
      testsupport::spill(wav, "RIFF");
      wavs.push_back(wav);
      return wav;
    };
    s.sleep = [this](std::chrono::milliseconds d) {
      // Counted even when real_pauses is off, so a test can run through the whole wait without
      // spending the time.
      ++pauses;
      if (real_pauses) std::this_thread::sleep_for(d);
    };
    return s;
  }
  // Built before the members below it. That works because the services only capture the fixture
  // here and use those members when they are called later. The end timeout is cut to 300 ms for
  // the test in which end gets no answer.
  std::shared_ptr<Bridge> bridge = make_bridge(room_services(), {.end = 300ms});

  int stops = 0;
  std::atomic<int> pauses = 0;
  bool real_pauses = true;
  std::vector<std::string> synthesized;
  std::vector<fs::path> wavs;
  std::function<void()> during_synthesis;
};

TEST_F(RoomTest, StartChecksInOrder) {
  struct Case {
    Json options;
    bool kokoro;
    const char* error;
  };
  // The first row is wrong in two ways and must report Kokoro, which fixes the order of the
  // checks. The others cover a blank question, three guests, guests given as text and a missing
  // question.
  const std::vector<Case> cases = {
      {{{"mode", "debate"}}, false, kRepairKokoro},
      {{{"mode", "debate"}}, true, kUnknownRoomMode},
      {{{"mode", "chavruta"}, {"question", " \t"}, {"guests", {"dot", "claude"}}}, true, kChavrutaNeeds},
      {{{"mode", "chavruta"}, {"question", "Why?"}, {"guests", {"dot", "claude", "you"}}}, true, kChavrutaNeeds},
      {{{"mode", "chavruta"}, {"question", "Why?"}, {"guests", "dot,claude"}}, true, kChavrutaNeeds},
      {{{"mode", "chavruta"}, {"guests", {"dot", "claude"}}}, true, kChavrutaNeeds},
  };
  for (const auto& c : cases) {
    kokoro_ready = c.kokoro;
    EXPECT_EQ(room_start(*bridge, c.options).error(), c.error) << c.options;
  }
  // None of the refusals may have claimed the microphone, reached the helper or stopped speech.
  EXPECT_FALSE(voice::CLAIMED);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(stops, 0);
}

TEST_F(RoomTest, StartClaimsStopsSpeechAndPassesAppGuests) {
  // Only the number of guests is checked, so {1, 2} passes. The helper is sent appGuests instead,
  // unchanged even where an entry is a number.
  auto started = room_start(*bridge, {{"mode", "chavruta"}, {"question", "Why?"}, {"guests", {1, 2}}, {"appGuests", {"dot", 5}}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(voice::CLAIMED);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(sent().back(), Json::parse(R"({"action":"start","guests":["dot",5],"id":1})"));

  // A second start while the room runs reaches nothing.
  EXPECT_EQ(room_start(*bridge, Json::object()).error(), voice::kRoomAlreadyOwns);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(voice::CLAIMED);

  ASSERT_TRUE(room_control(*bridge, {{"action", "end"}}));
  EXPECT_FALSE(voice::CLAIMED);
  ASSERT_TRUE(room_start(*bridge, "not an object"));
  // The id is 3: the first start took 1 and the end took 2, while the refused start used none.
  // Options that are not an object select the default mode and an empty guest list.
  EXPECT_EQ(sent().back(), Json::parse(R"({"action":"start","guests":[],"id":3})"));
}

TEST_F(RoomTest, StartRefusedWhileOneToOneVoiceRuns) {
  {
    // Holds the microphone until the end of the block; the start after it must then succeed.
    auto lease = voice::one_to_one_lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(room_start(*bridge, Json::object()).error(), voice::kOneToOneBusy);
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(room_start(*bridge, Json::object()));
}

TEST_F(RoomTest, FailedStartReleasesTheClaim) {
  scenario({{"rules", {{{"action", "start"}, {"ok", false}, {"error", "BlackHole 2ch is not installed."}}}}});
  EXPECT_EQ(room_start(*bridge, Json::object()).error(), "BlackHole 2ch is not installed.");
  EXPECT_FALSE(voice::CLAIMED);
  // With the helper gone, start fails before any answer can come, a different path from the
  // refusal above, and the claim must be released here too.
  fs::remove(helper());
  auto fresh = make_bridge(room_services());  // the first one keeps its running helper
  EXPECT_EQ(room_start(*fresh, Json::object()).error(), kHelperMissing);
  EXPECT_FALSE(voice::CLAIMED);
  // Getting a lease proves that the microphone is really free for one-to-one voice.
  EXPECT_TRUE(voice::one_to_one_lease());
}

TEST_F(RoomTest, EndReleasesTheClaimEvenWithoutAnAnswer) {
  scenario({{"rules", {{{"action", "end"}, {"no_reply", true}}}}});
  ASSERT_TRUE(room_start(*bridge, Json::object()));
  // The error appears once the 300 ms end timeout has run out.
  EXPECT_EQ(room_control(*bridge, {{"action", "end"}}).error(), kGraphNoResponse);
  EXPECT_FALSE(voice::CLAIMED);
}

TEST_F(RoomTest, ControlForwardsRequestsAsTheyCame) {
  ASSERT_TRUE(room_status(*bridge));
  ASSERT_TRUE(room_control(*bridge, {{"muted", false}}));
  // Null goes out as a request with nothing but its id, whereas the string on the next line is
  // refused and leaves no line in the log.
  ASSERT_TRUE(room_control(*bridge, nullptr));
  EXPECT_EQ(room_control(*bridge, "barge").error(), kControlStopped);
  const auto lines = sent();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Json::parse(R"({"action":"status","id":1})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"muted":false,"id":2})"));
  EXPECT_EQ(lines[2], Json::parse(R"({"id":3})"));
}

TEST_F(RoomTest, FloorHandOverWait) {
  // Each rule serves one request, so the four floor requests below meet them in turn: a plain
  // answer, a refusal, a floor change after 30 ms and a room that ends after 30 ms.
  scenario({{"status", {{"active", true}}},
            {"rules",
             {{{"action", "floor"}, {"times", 1}},
              {{"action", "floor"}, {"times", 1}, {"ok", false}, {"error", "Call this seat before handing it the floor."}},
              {{"action", "floor"}, {"times", 1}, {"emit", {{{"after_ms", 30}, {"patch", {{"floor", "dot"}}}}}}},
              {{"action", "floor"}, {"times", 1}, {"emit", {{{"after_ms", 30}, {"patch", {{"active", false}}}}}}}}}});
  ASSERT_TRUE(room_status(*bridge));

  const Json none = room_control(*bridge, {{"action", "floor"}, {"seat", "none"}}).value();
  EXPECT_EQ(none["floor"], "none");
  // Seat "none" returns the answer without polling, and the refused request below never reaches
  // the wait either.
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(room_control(*bridge, {{"action", "floor"}, {"seat", "dot"}}).error(),
            "Call this seat before handing it the floor.");
  EXPECT_EQ(pauses, 0);

  auto handed = room_control(*bridge, {{"action", "floor"}, {"seat", "dot"}});
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ((*handed)["floor"], "dot");
  // The change comes 30 ms after the request and a pause lasts 10 ms, so at least two pauses are
  // expected. Reaching 70 would mean the wait had given up.
  EXPECT_GE(pauses, 2);
  EXPECT_LT(pauses, 70);

  EXPECT_EQ(room_control(*bridge, {{"action", "floor"}, {"seat", "claude"}}).error(), kEndedDuringHandoff);
}

TEST_F(RoomTest, FloorWaitGivesUp) {
  scenario({{"status", {{"active", true}}}});
  real_pauses = false;
  EXPECT_EQ(room_control(*bridge, {{"action", "floor"}}).error(), kFloorInterrupted);  // seat "you" by default
  // The floor never reaches "you", so all 70 attempts run, each with one pause, the last included.
  EXPECT_EQ(pauses, kFloorAttempts);
}

class ChairPlayTest : public RoomTest {
 protected:
  // Member initializers run before the constructor body, so rules is complete when the scenario is
  // written.
  ChairPlayTest() { scenario({{"status", {{"active", true}, {"floor", "chair"}, {"revision", 4}}}, {"rules", rules}}); }
  core::Result<Json> play(std::string text) {
    return room_control(*bridge, {{"action", "play"}, {"seat", "chair"}, {"text", std::move(text)}});
  }
  void expect_no_wav_left() {
    for (const auto& wav : wavs) EXPECT_FALSE(fs::exists(wav)) << wav;
  }
  // A barge gives the floor to "you" and raises the revision from 4 to 5. The first play is
  // answered after 20 ms; a later one gets no reply, and the helper exits after 50 ms.
  Json rules = Json::array({{{"action", "barge"}, {"patch", {{"floor", "you"}, {"revision", 5}}}},
                            {{"action", "play"}, {"times", 1}, {"delay_ms", 20}},
                            {{"action", "play"}, {"no_reply", true}, {"emit", {{{"after_ms", 50}, {"exit", 0}}}}}});
};

TEST_F(ChairPlayTest, PlaysThenDeletesTheFile) {
  // Fills the cached status with the chair's floor; without it play would be refused.
  ASSERT_TRUE(room_status(*bridge));
  // The longest text allowed, which shows that the limit itself is accepted.
  auto played = play(std::string(kMaxChairSpeechBytes, 'a'));
  ASSERT_TRUE(played) << played.error();
  ASSERT_EQ(wavs.size(), 1u);
  // The text is gone, the path is added and the seat is kept. The id is 2 because the status
  // request took 1.
  EXPECT_EQ(sent().back(), (Json{{"action", "play"}, {"seat", "chair"}, {"path", wavs[0].string()}, {"id", 2}}));
  expect_no_wav_left();

  // Another play whose helper dies while it waits.
  EXPECT_EQ(play("Again.").error(), kGraphStopped);
  ASSERT_EQ(wavs.size(), 2u);
  expect_no_wav_left();
}

TEST_F(ChairPlayTest, TextAndFloorChecksComeBeforeSynthesis) {
  EXPECT_EQ(play("").error(), kChairSpeechBad);
  EXPECT_EQ(play(std::string(kMaxChairSpeechBytes + 1, 'a')).error(), kChairSpeechBad);
  // A number is read as missing text and gives the same error as an empty one.
  EXPECT_EQ(room_control(*bridge, {{"action", "play"}, {"text", 5}}).error(), kChairSpeechBad);
  EXPECT_EQ(play("Hello.").error(), kChairWithoutFloor);  // nothing cached yet: the base status
  EXPECT_TRUE(synthesized.empty());
}

TEST_F(ChairPlayTest, ABargeDuringSynthesisStopsTheTurn) {
  ASSERT_TRUE(room_status(*bridge));
  // The barge goes through the same bridge while the play call is still in progress.
  during_synthesis = [this] { ASSERT_TRUE(room_control(*bridge, {{"action", "barge"}})); };
  EXPECT_EQ(play("Hello.").error(), kChairInterrupted);
  ASSERT_EQ(wavs.size(), 1u);
  expect_no_wav_left();
  // The last request is the barge, so the play was never sent.
  EXPECT_EQ(sent().back()["action"], "barge");
}

}  // namespace
