// The real program: its modes, the serve loop's input and output, its agreement with the
// room's scripted double, and its audio on a real sound server with a guest app on a private
// desktop.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "helpers/mirelo/blackhole.h"
#include "helpers/mirelo/room.h"
#include "tests/support/desktop_session.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/sound_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

class MireloProgramTest : public testsupport::IsolatedTest {
 protected:
  // No sound server unless a test starts one.
  Env noServer() const { return {{"PULSE_SERVER", "unix:" + (env.root() / "no-server").string()}}; }

  core::ProcessOutput run(std::vector<std::string> args, Env changes) {
    auto out = core::run_process({.program = MIRELO_BINARY, .args = std::move(args), .env_changes = std::move(changes),
                                  .timeout = 30s, .discard_stderr = true});
    if (!out) ADD_FAILURE() << out.error();
    return out ? *out : core::ProcessOutput{};
  }
  Json status(Env changes) {
    auto out = run({}, std::move(changes));
    EXPECT_EQ(out.exit_code, 0);
    auto lines = testsupport::split_lines(out.out);
    EXPECT_EQ(lines.size(), 2u) << out.out;  // one line and its line feed
    return Json::parse(lines.at(0));
  }
};

// "Mirelo serve" with pipes both ways.
class Served {
 public:
  explicit Served(Env changes, std::string program = MIRELO_BINARY)
      : child_(start(std::move(program), std::move(changes))) {}

  void send(std::string_view line) { ASSERT_TRUE(child_.write_line(line)); }
  // The next line that is not an event.
  Json reply() {
    for (;;) {
      auto line = child_.read_line(4 * 1024 * 1024, 20s);
      if (!line || !*line) {
        ADD_FAILURE() << "no reply";
        return nullptr;
      }
      Json parsed = Json::parse(**line);
      if (!parsed.contains("event")) return parsed;
    }
  }
  std::vector<Json> rest() {
    std::vector<Json> lines;
    for (;;) {
      auto line = child_.read_line(4 * 1024 * 1024, 20s);
      if (!line || !*line) return lines;
      lines.push_back(Json::parse(**line));
    }
  }
  core::ChildProcess& child() { return child_; }

 private:
  static core::ChildProcess start(std::string program, Env changes) {
    auto child = core::ChildProcess::start(
        {.program = std::move(program), .args = {"serve"}, .env_changes = std::move(changes), .pipe_stdin = true, .pipe_stdout = true});
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
  }
  core::ChildProcess child_;
};

TEST_F(MireloProgramTest, ModesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool statusLine;
  } cases[] = {
      {{}, 0, true},           {{"status"}, 0, true}, {{"status", "serve"}, 0, true},
      {{"nope"}, 2, false},    {{"Status"}, 2, false}, {{""}, 2, false},
  };
  for (const auto& c : cases) {
    const auto out = run(c.args, noServer());
    EXPECT_EQ(out.exit_code, c.code) << (c.args.empty() ? "(none)" : c.args[0]);
    if (!c.statusLine) {
      EXPECT_EQ(out.out, "");
      continue;
    }
    const auto lines = testsupport::split_lines(out.out);
    ASSERT_EQ(lines.size(), 2u);
    const Json report = Json::parse(lines[0]);
    EXPECT_EQ(report["discovery"], Json::object());
    EXPECT_EQ(report["blackholeLoaded"], false);
    EXPECT_EQ(report["floor"], "none");
  }
}

TEST_F(MireloProgramTest, ServeAnswersRequestsOnlyAndEndsWithItsInput) {
  Served helper(noServer());
  for (const char* ignored : {"", "   ", "[1,2]", "status", "{\"id\":9,\"id\":9}", "\"x\""}) helper.send(ignored);
  helper.send(R"({"id":1,"action":"status"})");
  EXPECT_EQ(helper.reply()["id"], 1);  // nothing came before it

  // Lines of up to 1 MiB are read; a longer one is dropped to its line feed.
  auto padded = [](int id, std::size_t bytes) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"action":"nope","pad":")";
    line.append(bytes - line.size() - 2, 'x');
    return line + "\"}";
  };
  helper.send(padded(2, 1024 * 1024 + 1));
  helper.send(padded(3, 1024 * 1024));
  helper.send(R"({"id":4,"action":"floor","seat":"dot"})" "\r");
  const Json three = helper.reply();
  EXPECT_EQ(three["id"], 3);
  EXPECT_EQ(three["error"], "Unknown Vuzevezor Aruz audio command.");
  const Json four = helper.reply();
  EXPECT_EQ(four["id"], 4);
  EXPECT_EQ(four["error"], "Call this seat before handing it the floor.");

  // Requests sent back to back, then the end of input: all answered in order, then exit 0.
  for (int id = 10; id < 60; ++id) helper.send(R"({"action":"barge","id":)" + std::to_string(id) + "}");
  helper.child().close_stdin();
  std::vector<std::int64_t> ids;
  for (const auto& line : helper.rest())
    if (line.contains("id")) ids.push_back(line["id"].get<std::int64_t>());
  ASSERT_EQ(ids.size(), 50u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(10 + i));
  EXPECT_EQ(helper.child().wait().code, 0);
}

TEST_F(MireloProgramTest, AReaderThatLeftNeverEndsTheHelper) {
  Served helper(noServer());
  helper.send(R"({"id":1})");
  EXPECT_EQ(helper.reply()["id"], 1);
  helper.child().close_stdout();
  for (int i = 0; i < 200; ++i) helper.send(R"({"id":2})");  // each reply fails to go out
  helper.child().close_stdin();
  const auto exit = helper.child().wait();
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(exit.signal, std::nullopt);
}

// The kinds of a report's values, down through its objects, as a JSON object of the same keys.
Json shape(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = shape(item);
    return out;
  }
  if (value.is_number()) return "number";
  return std::string(value.type_name());
}

TEST_F(MireloProgramTest, TheRoomsDoubleReportsAsTheHelperDoes) {
  const Json real = status(noServer());
  // A copy of the double with no scenario beside it: its idle status.
  const fs::path copy = env.root() / "double" / "Mirelo";
  fs::create_directories(copy.parent_path());
  fs::copy_file(TOLVEKOS_MIRELO_DOUBLE, copy);
  Served standIn({}, copy.string());
  standIn.send(R"({"id":1,"action":"status"})");
  Json idle = standIn.reply()["status"];
  ASSERT_TRUE(idle.is_object());
  idle.erase("pid");  // the double's own, to tell its processes apart
  EXPECT_EQ(shape(idle), shape(real));
  for (const char* key : {"active", "floor", "revision", "ready", "supported", "joined", "error", "gates"})
    EXPECT_EQ(idle[key], real[key]) << key;
}

TEST_F(MireloProgramTest, TheReadmesLineMakesTheDeviceTheHelperFinds) {
  testsupport::SoundServer sound(env.root() / "sound");
  EXPECT_EQ(status({})["blackholeLoaded"], false);

  std::string line;
  for (const auto& text : testsupport::split_lines(testsupport::slurp(MIRELO_README)))
    if (text.find("pactl load-module module-null-sink") != std::string::npos) line = std::string(core::trim(text));
  ASSERT_FALSE(line.empty());
  // As a user types it into a shell.
  auto made = core::run_process({.program = "/bin/sh", .args = {"-c", line}, .timeout = 10s});
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  EXPECT_NO_THROW(sound.sink_index("blackhole_2ch"));
  const Json report = status({});
  EXPECT_EQ(report["blackholeLoaded"], true);
  EXPECT_EQ(report["blackholeInstalled"], true);
  EXPECT_EQ(report["driverRestartRequired"], false);
}

TEST_F(MireloProgramTest, ServeSeesADeviceUnloadedWhileItRuns) {
  testsupport::SoundServer sound(env.root() / "sound");
  auto cable = sound.add_null_sink("blackhole_2ch", "BlackHole 2ch");
  Served helper({});
  helper.send(R"({"id":1})");
  EXPECT_EQ(helper.reply()["status"]["blackholeLoaded"], true);
  sound.remove(cable);
  bool gone = false;
  for (int id = 2; id < 500 && !gone; ++id) {
    helper.send(R"({"id":)" + std::to_string(id) + "}");
    gone = helper.reply()["status"]["blackholeLoaded"] == false;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// A guest app on a private desktop with a sound server: the GTK test program as seat "dot"
// (its entry ChatGPT.desktop names its WM_CLASS), playing a tone from itself and a child.
class GuestAudioTest : public MireloProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.error().empty()) << desktop.error();
    fs::create_directories(env.home() / ".local/share/applications");
    testsupport::spill(env.home() / ".local/share/applications/ChatGPT.desktop",
                       "[Desktop Entry]\nType=Application\nName=ChatGPT\nExec=chatgpt\nStartupWMClass=com.openai.chat\n");
    probe = desktop.start_probe({"--name", "com.openai.chat", "--tone", "440", "--child"});
    ASSERT_TRUE(probe) << desktop.error();
    ASSERT_TRUE(probe->wait_for("audio playing"));
    ASSERT_TRUE(speakers.wait_for_sound(10s, 0.3));  // heard before any gate
  }
  // The status of a request answered now.
  Json ask(Served& helper, Json request) {
    request["id"] = ++id;
    helper.send(request.dump());
    for (;;) {
      Json reply = helper.reply();
      if (reply.is_null() || reply["id"] == id) return reply;
    }
  }
  static bool quietSince(testsupport::SinkRecorder& recorder, std::chrono::milliseconds settle, double level) {
    std::this_thread::sleep_for(settle);
    const auto from = testsupport::SinkRecorder::Clock::now();
    std::this_thread::sleep_for(600ms);
    return recorder.blocks_since(from) >= 5 && recorder.peak_since(from) < level;
  }
  static ::testing::AssertionResult loudSince(testsupport::SinkRecorder& recorder, double level) {
    const auto from = testsupport::SinkRecorder::Clock::now();
    if (testsupport::wait_until([&] { return recorder.peak_since(from) > level; }, 10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << recorder.blocks_since(from) << " blocks, peak " << recorder.peak_since(from);
  }
  std::string modules() const { return sound.pactl({"list", "short", "modules"}); }

  testsupport::SoundServer sound{env.root() / "sound", {.microphone = true, .black_hole = true}};
  testsupport::DesktopSession desktop;
  testsupport::SinkRecorder speakers{sound};
  testsupport::SinkRecorder guests{sound, std::string(testsupport::kBlackHoleSink) + ".monitor"};
  std::unique_ptr<testsupport::Probe> probe;
  std::int64_t id = 0;
};

TEST_F(GuestAudioTest, TheGuestIsHeardOnlyOnTheFloorAndTheGuestsHearOnlyTheRoom) {
  Served helper({});
  // The first room arms the gate; the next one, on the gate it kept, hears the guest through
  // BlackHole as a guest does.
  Json started = ask(helper, {{"action", "start"}, {"guests", {"dot"}}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_TRUE(testsupport::wait_until([&] { return modules().find("vuzevezor-aruz.") != std::string::npos; }));
  ASSERT_EQ(ask(helper, {{"action", "end"}})["ok"], true);
  started = ask(helper, {{"action", "start"}, {"guests", {"dot"}}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["status"]["blackholeFeedRunning"], true);
  EXPECT_EQ(started["status"]["floor"], "you");

  EXPECT_TRUE(quietSince(speakers, 1s, 0.05)) << "the gate let the guest through to the speakers";
  EXPECT_TRUE(quietSince(guests, 0ms, 0.01)) << "the guests hear more than dither";

  ASSERT_EQ(ask(helper, {{"action", "floor"}, {"seat", "dot"}, {"realtime", true}})["ok"], true);
  EXPECT_TRUE(loudSince(speakers, 0.2)) << "the guest on the floor is not heard";
  EXPECT_TRUE(quietSince(guests, 0ms, 0.01)) << "the guest hears itself";
  ASSERT_EQ(ask(helper, {{"action", "floor"}, {"seat", "chair"}})["ok"], true);
  EXPECT_TRUE(quietSince(speakers, 300ms, 0.05)) << "the guest is heard off the floor";

  // The owner speaks (the sine microphone), takes the floor back and is heard by the guests.
  sound.mute_microphone(false);
  EXPECT_TRUE(loudSince(guests, 0.15)) << "the guests do not hear the owner";
  EXPECT_EQ(ask(helper, {{"action", "status"}})["status"]["floor"], "you");
  sound.mute_microphone(true);

  // The cable stops: within about two seconds the room says so.
  sound.pactl({"suspend-sink", testsupport::kBlackHoleSink, "1"});
  EXPECT_TRUE(testsupport::wait_until([&] {
    return ask(helper, {{"action", "status"}})["status"]["blackholeFeedError"] == mirelo::kBlackHoleClockStopped;
  }, 10s));

  // The end of input gives everything back.
  helper.child().close_stdin();
  helper.rest();
  EXPECT_EQ(helper.child().wait().code, 0);
  EXPECT_EQ(modules().find("vuzevezor-aruz"), std::string::npos) << modules();
  EXPECT_EQ(modules().find("module-echo-cancel"), std::string::npos) << modules();
  EXPECT_TRUE(loudSince(speakers, 0.3)) << "the guest's streams were not moved back: "
                                        << sound.pactl({"list", "short", "sink-inputs"});
}

TEST_F(GuestAudioTest, AStopSignalEndsLikeTheEndOfInputAndAKilledHelpersGateIsClearedByTheNext) {
  {
    Served helper({});
    ASSERT_EQ(ask(helper, {{"action", "start"}, {"guests", {"dot"}}})["ok"], true);
    EXPECT_TRUE(quietSince(speakers, 1s, 0.05));
    core::signal_child(helper.child().pid(), SIGTERM);
    EXPECT_EQ(helper.child().wait().code, 0);
    EXPECT_EQ(modules().find("vuzevezor-aruz"), std::string::npos) << modules();
    EXPECT_TRUE(loudSince(speakers, 0.3));
  }
  {
    Served helper({});
    ASSERT_EQ(ask(helper, {{"action", "start"}, {"guests", {"dot"}}})["ok"], true);
    EXPECT_TRUE(quietSince(speakers, 1s, 0.05));
    helper.child().kill();
    helper.child().wait();
    EXPECT_NE(modules().find("vuzevezor-aruz."), std::string::npos) << "a killed helper's gate outlives it";
  }
  Served next({});
  EXPECT_EQ(ask(next, {{"action", "status"}})["ok"], true);
  EXPECT_EQ(modules().find("vuzevezor-aruz"), std::string::npos) << modules();
  EXPECT_TRUE(loudSince(speakers, 0.3));
}

}  // namespace
