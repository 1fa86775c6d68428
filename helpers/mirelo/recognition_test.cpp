// Per-seat recognition on the scripted machine: whose audio is heard, when an utterance opens
// and closes, which lines are written, and that a late answer of a closed utterance is dropped.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using core::Json;

const std::vector<float> kVoice(512, 0.02f);    // heard by recognition, too quiet to barge in
const std::vector<float> kLoud(512, 0.3f);      // barges in
const std::vector<float> kSilence(512, 0.0f);

class RecognitionTest : public ::testing::Test {
 protected:
  RecognitionTest() {
    sim.machine.equip();
    sim.machine.addGuest("dot", 100, "com.example.chat");
    sim.machine.taps->setProcesses(100, {{100, "com.example.chat"}});
    sim.send({{"id", 1}, {"action", "start"}, {"guests", {"dot"}}});
    sim.advance(500ms);
    sim.take();
  }

  void floor(const std::string& seat) {
    sim.send({{"id", 2}, {"action", "floor"}, {"seat", seat}, {"realtime", true}});
    sim.advance(490ms);
  }
  // The owner's microphone, or the guest's tap, delivers a block; the room takes it in.
  void mic(const std::vector<float>& block) {
    sim.machine.engines->mic(block);
    sim.control->runReady();
  }
  void guest(float level) {
    ASSERT_TRUE(sim.machine.taps->deliver("dot", std::vector<float>(960, level)));
    sim.control->runReady();
  }
  std::vector<Json> lines() {
    std::vector<Json> out;
    for (auto& line : sim.take())
      if (line.value("event", "") == "line") out.push_back(line["line"]);
    return out;
  }
  std::vector<sim::SimRecognizer::Utterance> utterances() { return sim.machine.recognizer->utterances(); }

  sim::SimRoom sim;
};

TEST_F(RecognitionTest, TheOwnersUtteranceEndsWithTheFinalResult) {
  EXPECT_EQ(sim.machine.recognizer->prepared, 1);  // made ready at the start
  mic(kVoice);
  mic(kVoice);
  ASSERT_EQ(utterances().size(), 1u);
  EXPECT_EQ(utterances()[0].blocks, 2u);
  const auto id = utterances()[0].id;
  sim.machine.recognizer->answer(id, "hello", false);
  sim.control->runReady();
  EXPECT_TRUE(lines().empty());
  sim.machine.recognizer->answer(id, "  hello world\n", true);
  sim.control->runReady();
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["seat"], "you");
  EXPECT_EQ(written[0]["text"], "hello world");
  EXPECT_NEAR(written[0]["at"].get<double>(), sim.machine.clock->epochMS(), 0.001);
  EXPECT_TRUE(utterances()[0].cancelled);  // closed
}

TEST_F(RecognitionTest, OnlyTheFloorHolderIsHeardAndNeverTheChair) {
  floor("chair");
  mic(kVoice);  // the owner, quietly, while the chair speaks
  sim.send({{"id", 3}, {"action", "pcm"}, {"seat", "chair"}, {"samples", std::vector<double>(480, 0.3)}});
  guest(0.3f);  // a guest off the floor
  EXPECT_TRUE(utterances().empty());

  sim.send({{"id", 4}, {"action", "mute"}});
  floor("dot");
  guest(0.3f);
  EXPECT_TRUE(utterances().empty());  // muted: nothing at all
}

TEST_F(RecognitionTest, AGuestsLineIsWrittenWhenTheFloorMovesOn) {
  floor("dot");
  guest(0.0f);  // silence never opens one
  EXPECT_TRUE(utterances().empty());
  guest(0.3f);
  ASSERT_EQ(utterances().size(), 1u);
  sim.machine.recognizer->answer(utterances()[0].id, "good morning", false);
  sim.control->runReady();
  sim.send({{"id", 5}, {"action", "floor"}, {"seat", "you"}});
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (Json{{"seat", "dot"}, {"text", "good morning"}, {"at", written[0]["at"]}}));
}

TEST_F(RecognitionTest, ABargeDropsTheUtteranceAndALateAnswerIsIgnored) {
  floor("dot");
  guest(0.3f);
  const auto first = utterances().at(0).id;
  sim.machine.recognizer->answer(first, "dropped words", false);
  sim.control->runReady();
  sim.send({{"id", 6}, {"action", "barge"}});
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(utterances()[0].cancelled);

  // The owner speaks now; the old utterance's final answer arrives after all.
  sim.advance(500ms);
  mic(kVoice);
  ASSERT_EQ(utterances().size(), 2u);
  sim.machine.recognizer->answer(first, "dropped words", true);
  sim.control->runReady();
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(utterances()[1].cancelled);  // the late answer closed nothing
  sim.machine.recognizer->answer(utterances()[1].id, "mine", true);
  sim.control->runReady();
  EXPECT_EQ(lines().at(0)["text"], "mine");
}

TEST_F(RecognitionTest, TheSameTextTwiceInARowIsOneLineWhateverTheSeat) {
  mic(kVoice);
  sim.machine.recognizer->answer(utterances().back().id, "same words", true);
  sim.control->runReady();
  floor("dot");
  guest(0.3f);
  sim.machine.recognizer->answer(utterances().back().id, "same words", true);
  sim.control->runReady();
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(RecognitionTest, SilenceEndsTheUtteranceWithItsPartialText) {
  mic(kVoice);
  sim.machine.recognizer->answer(utterances().back().id, "trailing off", false);
  sim.control->runReady();
  for (int i = 0; i < 20; ++i) {  // 1 s of silence that still reaches the recogniser
    mic(kSilence);
    sim.advance(50ms);
  }
  EXPECT_TRUE(lines().empty());
  sim.advance(200ms);
  EXPECT_EQ(lines().at(0)["text"], "trailing off");
}

TEST_F(RecognitionTest, TheOwnersFirstWordsAfterABargeAreHeldBackAndFedFirst) {
  struct Case {
    int heldBack;        // blocks during the speech tail, besides the one that barged in
    std::size_t blocks;  // what the utterance gets when it opens
  } cases[] = {{4, 4 + 1 + 1}, {70, 60 + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heldBack);
    sim::SimRoom room;
    room.machine.equip();
    room.send({{"id", 1}, {"action", "start"}});
    room.send({{"id", 2}, {"action", "floor"}, {"seat", "chair"}});
    room.advance(500ms);
    room.machine.engines->mic(kLoud);  // barges in
    for (int i = 0; i < c.heldBack; ++i) room.machine.engines->mic(kLoud);
    room.control->runReady();
    EXPECT_TRUE(room.machine.recognizer->utterances().empty());
    room.advance(460ms);
    room.machine.engines->mic(kLoud);
    room.control->runReady();
    const auto opened = room.machine.recognizer->utterances();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].blocks, c.blocks);
  }
}

TEST_F(RecognitionTest, WithoutARecogniserNothingIsHeardAndTheRoomWorks) {
  sim.machine.recognizer->ready = false;
  mic(kVoice);
  floor("dot");
  guest(0.3f);
  EXPECT_TRUE(utterances().empty());
  EXPECT_EQ(sim.room->mixer().queued("dot"), 480);  // the guest is still heard
}

}  // namespace
}  // namespace mirelo
