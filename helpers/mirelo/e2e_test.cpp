// The real helper under the real program: the headless tolvekos starts the Mirelo built beside
// it, against a private sound server with a BlackHole sink.

#include <gtest/gtest.h>

#include <chrono>

#include "core/json.h"
#include "helpers/mirelo/room.h"
#include "situation_room/bridge.h"
#include "situation_room/room.h"
#include "tests/support/env.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"

namespace {

using namespace std::chrono_literals;
using core::Json;

Json refused(std::int64_t id, std::string text) { return {{"id", id}, {"ok", false}, {"error", std::move(text)}}; }

class RoomWithTheHelperTest : public testsupport::IsolatedTest {};

TEST_F(RoomWithTheHelperTest, TheProgramDrivesTheHelperBesideIt) {
  testsupport::SoundServer sound(env.root() / "sound");
  sound.add_null_sink("blackhole_2ch", "BlackHole 2ch");
  testsupport::Program program(env);

  const Json status = program.call("situation_room_status");
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["value"]["blackholeLoaded"], true);
  EXPECT_EQ(status["value"]["active"], false);
  EXPECT_EQ(status["value"]["discovery"], Json::object());

  // The reply's status, then the helper's discovery events, 2 s apart.
  program.wait_event(situation_room::kAudioEvent);
  program.wait_event(situation_room::kAudioEvent);
  const auto first = std::chrono::steady_clock::now();
  const Json later = program.wait_event(situation_room::kAudioEvent);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 1500ms);
  EXPECT_EQ(later["payload"]["blackholeLoaded"], true);

  auto control = [&](Json request) { return program.call("situation_room_control", {{"request", std::move(request)}}); };
  EXPECT_EQ(control({{"action", "floor"}, {"seat", "dot"}}), refused(2, mirelo::kCallBeforeFloor));
  EXPECT_EQ(control({{"action", "dance"}}), refused(3, mirelo::kUnknownCommand));
  // The helper takes the hand-over, but with no room running the floor never arrives.
  EXPECT_EQ(control({{"action", "floor"}, {"seat", "you"}}), refused(4, situation_room::kEndedDuringHandoff));
  const Json ended = control({{"action", "end"}});
  ASSERT_EQ(ended["ok"], true) << ended;
  EXPECT_EQ(ended["value"]["hangupFailed"], Json::array());

  const auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
