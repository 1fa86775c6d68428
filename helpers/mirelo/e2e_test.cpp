// The real helper under the real program: the headless tolvekos starts the Mirelo built beside
// it, against a private sound server with a BlackHole sink, and on a private desktop with a
// guest app and the Kokoro worker's double, runs a room.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"
#include "situation_room/bridge.h"
#include "situation_room/room.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/kokoro_double.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "zun_core/folders.h"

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
  EXPECT_EQ(status["value"]["discovery"]["dot"]["status"], "Not installed");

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

// The chair speaks through the room (its voice a tone the Kokoro double hands over), the owner
// cuts it short, and the guest app "dot", speaking espeak-ng's words on the floor, is written
// down as a line.
TEST_F(RoomWithTheHelperTest, AGuestRoomWithTheChairsVoiceAndAGuestsLine) {
  testsupport::SoundServer sound(env.root() / "sound", {.microphone = true, .black_hole = true});
  testsupport::DesktopSession desktop;
  ASSERT_TRUE(desktop.error().empty()) << desktop.error();
  std::filesystem::create_directories(env.home() / ".local/share/applications");
  testsupport::spill(env.home() / ".local/share/applications/ChatGPT.desktop",
                     "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=chatgpt\nStartupWMClass=com.openai.chat\n");
  const auto words = env.root() / "words.wav";
  auto spoken = core::run_process({.program = "/usr/bin/espeak-ng",
                                   .args = {"-v", "en-us", "-w", words.string(), "two three four"},
                                   .timeout = 30s});
  ASSERT_TRUE(spoken && spoken->success());
  auto guest = desktop.start_probe({"--name", "com.openai.chat", "--play", words.string()});
  ASSERT_TRUE(guest) << desktop.error();
  ASSERT_TRUE(guest->wait_for("audio playing"));

  // The chair's voice: three seconds of tone at half level.
  const auto voice = env.root() / "chair.wav";
  std::vector<float> tone(24'000 * 3);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
  mirelo::sim::writeRecording(voice.string(), 24'000, 1, tone);
  testsupport::install_kokoro_double(zun_core::voice_dir(), TOLVEKOS_KOKORO_WORKER_DOUBLE,
                                     {{"copy_wav", voice.string()}});

  testsupport::SinkRecorder speakers(sound);
  testsupport::SinkRecorder guests(sound, std::string(testsupport::kBlackHoleSink) + ".monitor");
  // The X server is the guest's; GTK is sent to a Wayland display that does not exist, so the
  // program answers on its standard streams.
  testsupport::Program program(env, {.env = {{"DISPLAY", desktop.display()},
                                             {"GDK_BACKEND", "wayland"},
                                             {"LSAN_OPTIONS", std::string("suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS}}});
  const Json started =
      program.call("situation_room_start", {{"options", {{"mode", "vuzevezor-aruz"}, {"appGuests", {"dot"}}}}});
  ASSERT_EQ(started["ok"], true) << started;
  auto control = [&](Json request) { return program.call("situation_room_control", {{"request", std::move(request)}}); };
  using Clock = testsupport::SinkRecorder::Clock;

  // The chair's turn, heard by the owner and the guests, answered once it has played.
  ASSERT_EQ(control({{"action", "floor"}, {"seat", "chair"}})["ok"], true);
  const auto from = Clock::now();
  const Json played = control({{"action", "play"}, {"text", "Welcome to the room."}});
  EXPECT_EQ(played["ok"], true) << played;
  EXPECT_GE(Clock::now() - from, 2500ms);
  EXPECT_GT(speakers.peak_since(from), 0.3);
  EXPECT_GT(guests.peak_since(from), 0.15);

  // The owner's barge cuts the next one short.
  ASSERT_EQ(control({{"action", "floor"}, {"seat", "chair"}})["ok"], true);
  const std::int64_t pending = program.send("situation_room_control", {{"request", {{"action", "play"}, {"text", "Again."}}}});
  const auto second = Clock::now();
  ASSERT_TRUE(testsupport::wait_until([&] { return speakers.peak_since(second) > 0.3; }, 20s));
  EXPECT_EQ(control({{"action", "barge"}})["ok"], true);
  const Json cut = program.wait_reply(pending);
  EXPECT_EQ(cut["ok"], false) << cut;
  EXPECT_LT(Clock::now() - second, 2500ms);

  // The guest on the floor: its words become its line.
  ASSERT_EQ(control({{"action", "floor"}, {"seat", "dot"}, {"realtime", true}})["ok"], true);
  const Json line = program.wait_event(situation_room::kLineEvent, 60s);
  EXPECT_EQ(line["payload"]["seat"], "dot") << line;
  EXPECT_FALSE(line["payload"].value("text", "").empty()) << line;

  EXPECT_EQ(control({{"action", "end"}})["ok"], true);
  const auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
