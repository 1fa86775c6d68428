// Guest calls through the real program: the headless tolvekos drives the Mirelo built beside it
// against a private sound server (BlackHole 2ch and a sine microphone) and, for the guests, a
// private desktop where the GTK stand-in plays ChatGPT or Claude.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "helpers/mirelo/automation.h"
#include "helpers/mirelo/calls.h"
#include "helpers/mirelo/sim/sim.h"
#include "situation_room/bridge.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "tests/support/kokoro_double.h"
#include "tests/support/program.h"
#include "tests/support/sound_server.h"
#include "tests/support/xdg.h"
#include "zun_core/folders.h"

namespace {

using namespace std::chrono_literals;
using core::Json;

constexpr auto kCallWait = 70s;  // the room's own limit for a call is 60 s

class GuestCallProgramTest : public testsupport::IsolatedTest {
 protected:
  // The chair's voice must be ready before a room starts.
  void installVoice() {
    const auto voice = env.root() / "chair.wav";
    mirelo::sim::writeRecording(voice.string(), 24'000, 1, std::vector<float>(2'400, 0.0f));
    testsupport::install_kokoro_double(zun_core::voice_dir(), TOLVEKOS_KOKORO_WORKER_DOUBLE,
                                       {{"copy_wav", voice.string()}});
  }

  static Json request(std::string action, std::string seat = "") {
    Json r = {{"action", std::move(action)}};
    if (!seat.empty()) r["seat"] = std::move(seat);
    return r;
  }
  static Json control(testsupport::Program& program, Json request, std::chrono::milliseconds wait = kCallWait) {
    return program.call("situation_room_control", {{"request", std::move(request)}}, {}, wait);
  }
  static std::string errorOf(const Json& reply) { return reply.value("ok", false) ? "ok" : reply.value("error", "?"); }
  static Json status(testsupport::Program& program) { return program.call("situation_room_status")["value"]; }
};

TEST_F(GuestCallProgramTest, WithNoGuestAppTheCallsSayWhatIsMissing) {
  testsupport::SoundServer sound(env.root() / "sound", {.microphone = true});
  testsupport::XdgDesktop xdg(env.root());
  testsupport::FakeTool browser(env.bin(), "browser");
  xdg.add_app("browser.desktop", "Browser", browser.path());
  xdg.set_default("browser.desktop", {"x-scheme-handler/https"});
  installVoice();
  // xdg-open asks for the default application only with a display named; there is none, so
  // Accessibility is not there either.
  testsupport::Program program(
      env, {.env = {{"DISPLAY", ":65000"}, {"LSAN_OPTIONS", std::string("suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS}}});

  const Json discovery = status(program)["discovery"];
  for (const auto& [seat, label] : {std::pair{"dot", "Call"}, std::pair{"claude", "Duet"}}) {
    SCOPED_TRACE(seat);
    EXPECT_EQ(discovery[seat]["status"], "Not installed");
    EXPECT_EQ(discovery[seat]["fix"], "download");
    EXPECT_EQ(discovery[seat]["ready"], false);
    EXPECT_EQ(discovery[seat]["callLabel"], label);
  }

  EXPECT_EQ(errorOf(control(program, request("call", "dot"))), mirelo::kRoomNotStarted);
  const Json started = program.call("situation_room_start", {{"options", {{"mode", "vuzevezor-aruz"}}}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(errorOf(control(program, request("call", "dot"))), mirelo::kBlackHoleUnavailable);
  sound.add_null_sink(testsupport::kBlackHoleSink, "BlackHole 2ch");
  EXPECT_EQ(errorOf(control(program, request("call", "dot"))), mirelo::kAccessibilityForCallControls);

  // Each seat's download page reaches the default browser.
  EXPECT_EQ(control(program, request("fix", "dot"))["ok"], true);
  ASSERT_TRUE(testsupport::wait_until([&] { return !browser.calls().empty(); }));
  EXPECT_EQ(browser.calls().at(0).argv, std::vector<std::string>{"https://openai.com/chatgpt/download/"});
  EXPECT_EQ(control(program, request("fix", "claude"))["ok"], true);
  ASSERT_TRUE(testsupport::wait_until([&] { return browser.calls().size() >= 2; }));
  EXPECT_EQ(browser.calls().at(1).argv, std::vector<std::string>{"https://claude.ai/download"});

  EXPECT_EQ(control(program, request("end"))["ok"], true);
  const auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

TEST_F(GuestCallProgramTest, TheStandInJoinsSpeaksOnTheFloorAndLeaves) {
  testsupport::SoundServer sound(env.root() / "sound", {.microphone = true, .black_hole = true});
  testsupport::DesktopSession desktop;
  ASSERT_TRUE(desktop.error().empty()) << desktop.error();
  const auto apps = env.home() / ".local/share/applications";
  std::filesystem::create_directories(apps);
  testsupport::spill(apps / "ChatGPT.desktop",
                     "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=/bin/false\nStartupWMClass=com.openai.chat\n");
  testsupport::spill(apps / "Claude.desktop", "[Desktop Entry]\nType=Application\nName=Claude\nExec=/bin/false\n"
                                              "StartupWMClass=com.anthropic.claudefordesktop\n");
  auto other = desktop.start_probe();  // some other app is running
  ASSERT_TRUE(other) << desktop.error();
  installVoice();
  testsupport::SinkRecorder speakers(sound);
  // The X server is the guests'; GTK is sent to a Wayland display that does not exist, so the
  // program answers on its standard streams.
  testsupport::Program program(env, {.env = {{"DISPLAY", desktop.display()},
                                             {"GDK_BACKEND", "wayland"},
                                             {"LSAN_OPTIONS", std::string("suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS}}});
  const Json started = program.call("situation_room_start", {{"options", {{"mode", "vuzevezor-aruz"}}}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(errorOf(control(program, request("call", "dot"))), mirelo::kOpenGuestConversation);

  const std::string blackHoleMonitor = std::string(testsupport::kBlackHoleSink) + ".monitor";
  auto guest = [&](const std::string& seat, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--seat", seat, "--name",
                                     seat == "dot" ? "com.openai.chat" : "com.anthropic.claudefordesktop"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto app = desktop.start_program(testsupport::gtk3_guest_program(), args);
    // Up once discovery finds its start control.
    if (app && !testsupport::wait_until([&] { return status(program)["discovery"][seat]["status"] == "Ready"; }))
      ADD_FAILURE() << seat << " never became ready: " << status(program)["discovery"][seat];
    return app;
  };
  auto joined = [&](const std::string& seat) {
    const Json now = status(program);
    for (const auto& s : now["joined"])
      if (s == seat) return true;
    return false;
  };

  // ChatGPT recording the room: one pointer press joins it, and it is heard only on the floor.
  auto dot = guest("dot", {"--input", blackHoleMonitor, "--tone", "660"});
  ASSERT_TRUE(dot) << desktop.error();
  const Json call = control(program, request("call", "dot"));
  ASSERT_EQ(call["ok"], true) << call;
  EXPECT_TRUE(dot->wait_for("pressed Start voice chat by=pointer", 1s));
  EXPECT_TRUE(dot->wait_for("recording source=" + blackHoleMonitor, 1s));
  EXPECT_TRUE(joined("dot"));
  ASSERT_TRUE(dot->wait_for("playing tone=660"));
  const auto gated = testsupport::SinkRecorder::Clock::now() + 500ms;
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(speakers.peak_since(gated), 0.05);
  const auto floor = testsupport::SinkRecorder::Clock::now();
  ASSERT_EQ(control(program, {{"action", "floor"}, {"seat", "dot"}})["ok"], true);
  EXPECT_TRUE(testsupport::wait_until([&] { return speakers.peak_since(floor) > 0.1; }, 15s));

  // Hung up, it is idle again; called again and then quit, it leaves the room at once.
  EXPECT_EQ(control(program, request("hangup", "dot"))["ok"], true);
  EXPECT_TRUE(dot->wait_for("pressed End voice chat", 1s));
  EXPECT_FALSE(joined("dot"));
  ASSERT_EQ(control(program, request("call", "dot"))["ok"], true);
  ASSERT_TRUE(joined("dot"));
  dot.reset();
  EXPECT_TRUE(testsupport::wait_until([&] { return !joined("dot"); }, 10s));

  // Claude recording the microphone never joins: its seat shows why.
  auto claude = guest("claude", {"--input", testsupport::kMicrophoneSource});
  ASSERT_TRUE(claude) << desktop.error();
  const std::string refused = errorOf(control(program, request("call", "claude")));
  EXPECT_NE(refused.find("HAL: non-BlackHole or unavailable device"), std::string::npos) << refused;
  EXPECT_TRUE(claude->wait_for("pressed Talk with Claude by=action", 1s));
  const Json seat = status(program)["discovery"]["claude"];
  EXPECT_EQ(seat["status"], "Still gated");
  EXPECT_EQ(seat["message"], refused);
  claude.reset();

  // An app whose session outlives its end control is named by "end".
  dot = guest("dot", {"--input", blackHoleMonitor, "--ignore-end"});
  ASSERT_TRUE(dot) << desktop.error();
  ASSERT_EQ(control(program, request("call", "dot"))["ok"], true);
  const Json ended = control(program, request("end"), 100s);
  ASSERT_EQ(ended["ok"], true) << ended;
  EXPECT_EQ(ended["value"]["hangupFailed"], Json::array({"dot"}));
  EXPECT_TRUE(dot->wait_for("pressed End voice chat", 1s));

  const auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
