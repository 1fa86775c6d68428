/*
 * Runs the listening code against fake command-line tools that print, exit or write files as told
 * and record their arguments, so a test can check both the answer and what the child was asked to
 * do. The log is read back to check the lines of a turn. Flags, claim and lease count belong to
 * the whole process, so the tests look at them directly after each operation. The poisoning test
 * runs in a child process for the same reason.
 */
#include "voice/listen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/time.h"
#include "voice/kokoro.h"
#include "voice/pipeline.h"
#include "voice/sidecar.h"
#include "voice/speech_in_fixture.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ArgPath;
using testsupport::FakeTool;

class ListenTest : public SpeechInTest {
 protected:
  void SetUp() override {
    SpeechInTest::SetUp();
    only_test_tools();
  }

  // The "[voice] " lines of the log, without their time stamps.
  std::vector<std::string> voice_lines() const {
    std::vector<std::string> lines;
    const std::string all = app_log();
    // A last line without a newline ends at the size of the text; `at` then lands one past it and
    // the loop stops.
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(at, end - at);
      // The search includes the space before the tag, and tag + 1 drops it again, so the kept text
      // begins with "[voice]".
      if (auto tag = line.find(" [voice] "); tag != std::string::npos) lines.push_back(line.substr(tag + 1));
      at = end + 1;
    }
    return lines;
  }

  // Adds one for each file name in the scratch folder with the prefix that listen_once() gives its
  // recordings; subfolders are not searched.
  std::size_t recordings_left() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(scratch()))
      n += entry.path().filename().string().starts_with("tolvekos-listen-");
    return n;
  }
};

// The done line with its elapsed milliseconds taken out.
std::string without_ms(std::string line) {
  // For "ms=125 ok=true" with `at` 0, the next space is at 6, so 6 - 0 - 3 = 3 characters go and
  // "ms= ok=true" is left.
  const auto at = line.find("ms=");
  if (at != std::string::npos) line.erase(at + 3, line.find(' ', at) - at - 3);
  return line;
}

TEST_F(ListenTest, TurnsThroughTheSidecar) {
  struct Case {
    std::optional<std::uint64_t> max;
    const char* printed;
    int exit;
    const char* seconds;        // passed to the sidecar
    const char* result;         // the turn's result
    const char* partial;        // last_partial afterwards
    const char* done_line;      // without its milliseconds
  };
  const std::string long_text(200, 'w');
  // The cases cover the default of 10 seconds, both ends of the clamp (1 becomes 2, 100 becomes
  // 30), a last line of null, a sidecar that exits with 1 and fields of the wrong type. All of
  // them are successful turns: a sidecar that ran and failed is reported inside the JSON.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"ok":true,"text":"hello","engine":"mine"})", 0, "10",
       R"({"engine":"apple-speech","ok":true,"text":"hello"})", "hello",
       R"([voice] listen done ms= ok=true heard="hello" err=None)"},
      {1, R"({"ok":false,"error":"mic-permission","detail":"Allow it","text":"a\"b"})", 0, "2",
       R"({"detail":"Allow it","engine":"apple-speech","error":"mic-permission","ok":false,"text":"a\"b"})", "a\"b",
       R"([voice] listen done ms= ok=false heard="a\"b" err=Some("mic-permission"))"},
      {100, "progress\nnull", 0, "30", R"({"engine":"apple-speech"})", "",
       "[voice] listen done ms= ok=false heard=\"\" err=None"},
      {12, "not json", 1, "12",
       R"({"detail":"Selvane exit Some(1): ","engine":"apple-speech","error":"sidecar","ok":false})", "",
       R"([voice] listen done ms= ok=false heard="" err=Some("sidecar"))"},
      {5, R"({"ok":"yes","text":7,"error":3})", 0, "5", R"({"engine":"apple-speech","error":3,"ok":"yes","text":7})",
       "", "[voice] listen done ms= ok=false heard=\"\" err=None"},
  };
  // The partial starts as "before" each time, so an empty one afterwards shows that it was
  // overwritten and not merely left alone.
  for (const auto& c : cases) {
    **last_partial().lock() = "before";
    // With a fresh log for each case, exactly two voice lines can be expected below.
    fs::remove(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
    sidecar().prints(c.printed).exits(c.exit);
    const auto got = listen_turn(settings, c.max);
    ASSERT_TRUE(got) << got.error();
    // Both sides are compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(got->dump(), core::Json::parse(c.result).dump()) << c.printed;
    EXPECT_EQ(sidecar().calls().back().argv, (std::vector<std::string>{"listen", c.seconds}));
    EXPECT_EQ(*last_heard(), c.partial);
    const auto lines = voice_lines();
    ASSERT_EQ(lines.size(), 2u) << app_log();
    EXPECT_EQ(lines[0], std::string("[voice] listen start max=") + c.seconds + "s");
    EXPECT_EQ(without_ms(lines[1]), c.done_line);
  }

  // Only the first 160 characters of a long text reach the log; all of it the result.
  sidecar().prints(R"({"ok":true,"text":")" + long_text + "\"}").exits(0);
  EXPECT_EQ(listen_turn(settings, {})->at("text"), long_text);
  // The closing quote straight after the 160th character proves the cut; a longer text in the log
  // would not match.
  EXPECT_NE(app_log().find("heard=\"" + long_text.substr(0, 160) + "\" err=None\n"), std::string::npos);
  // No turn above left its lease behind, whatever its sidecar replied.
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 0u);
}

TEST_F(ListenTest, ASidecarThatCannotStartFailsTheTurnAndLeavesThePartial) {
  **last_partial().lock() = "before";
  sidecar();
  // This replaces all permission bits. Without an execute bit the file is still found, but
  // starting it is refused, so the turn meets a start failure and not a missing sidecar.
  fs::permissions(sidecar_dir() / "Selvane", fs::perms::owner_read);
  const auto got = listen_turn(settings, {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("Permission denied"), std::string::npos) << got.error();
  // The start line alone: the turn returned before it could log a done line.
  EXPECT_EQ(voice_lines(), std::vector<std::string>{"[voice] listen start max=10s"});
  EXPECT_EQ(*last_heard(), "before");
  EXPECT_FALSE(listen_once(settings, {})) << "nor does the one-shot listen fall back";
}

TEST_F(ListenTest, TurnsWithoutASidecar) {
  // No recorder: the turn answers, the one-shot listen fails.
  auto got = listen_turn(settings, 12);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), core::OrderedJson({{"ok", false}, {"error", "no-stt"}, {"detail", kNoCaptureTool}}).dump());
  EXPECT_EQ(voice_lines(), (std::vector<std::string>{"[voice] listen start max=12s",
                                                     std::string("[voice] listen failed: ") + kNoCaptureTool}));
  EXPECT_EQ(listen_once(settings, {}).error(), kNoCaptureTool);
  // Both failed recordings had their scratch files removed.
  EXPECT_EQ(recordings_left(), 0u);

  // The fallback records at most 8 seconds and holds a second lease while it does.
  const fs::path started = env.tmp() / "started", go = env.tmp() / "go";
  // The recorder creates one file to say it is running and then waits for the other. That holds
  // the turn in the middle of its recording, where the lease count can be read without a race.
  FakeTool rec(env.bin(), "rec");
  rec.writes_file(ArgPath::after("-q"), "RIFF")
      .runs_shell("touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done");
  FakeTool cli(env.bin(), "whisper-cli");
  // The blanks around the text must be gone from the result; the inner quotes are escaped in the
  // JSON and the log but plain in last_heard().
  cli.prints(" hi \"there\"\n");
  auto turn = std::async(std::launch::async, [this] { return listen_turn(settings, 12); });
  // The turn runs on another thread and does not report when its child starts, so the test polls
  // for the file, for at most 20 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !fs::exists(started);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // One lease belongs to listen_turn(), the other to the listen_once() it calls.
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 2u);
  testsupport::spill(go, "");
  // get() waits for the turn to return, so both leases must be gone by the check below.
  got = turn.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"ok":true,"text":"hi \"there\"","engine":"whisper"})");
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 0u);
  // The recorded arguments leave out the program name: "-q", the file, "trim", "0" and then the
  // duration at index 4. The 12 seconds asked for have become 8.
  EXPECT_EQ(rec.calls().at(0).argv.at(4), "8");
  EXPECT_EQ(voice_lines().back(), R"([voice] listen(whisper) heard="hi \"there\"")");
  EXPECT_EQ(*last_heard(), "hi \"there\"");
  EXPECT_EQ(recordings_left(), 0u);
}

TEST_F(ListenTest, OneShotListenFallsBackToARecordingAndKeepsItWhenTranscriptionFails) {
  sidecar().exits(1);  // neither its listen nor its transcribe works
  FakeTool rec(env.bin(), "rec");
  rec.writes_file(ArgPath::after("-q"), "RIFF");
  FakeTool cli(env.bin(), "whisper-cli");
  cli.exits(1).prints_to_stderr("no model");
  // The error comes from the last tool tried, after the sidecar has failed at listening and at
  // transcribing.
  EXPECT_EQ(listen_once(settings, 3).error(), "whisper failed: no model");
  const auto calls = sidecar().calls();
  // One run to listen and one to transcribe: the sidecar gets a second chance on the recorded file
  // before whisper-cli does.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"listen", "3"}));
  const std::string recording = rec.calls().at(0).argv.at(1);
  EXPECT_EQ(rec.calls().at(0).argv, (std::vector<std::string>{"-q", recording, "trim", "0", "3"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"transcribe", recording}));
  EXPECT_EQ(fs::path(recording).parent_path(), scratch());
  EXPECT_EQ(testsupport::slurp(recording), "RIFF") << "kept after the failure";

  // The sidecar still fails, so this listen also goes through the recorder, now with the default
  // of 4 seconds.
  cli.exits(0).prints("got it\n");
  EXPECT_EQ(listen_once(settings, {}), "got it");
  EXPECT_EQ(rec.calls().back().argv.at(4), "4");
  EXPECT_FALSE(fs::exists(rec.calls().back().argv.at(1)));
  EXPECT_EQ(*last_heard(), "got it");

  // The sidecar's own listen, read as text, needs no recording.
  sidecar().exits(0).prints(" plain words \n");
  EXPECT_EQ(listen_once(settings, 6), "plain words");
  // Still the two recordings from before, so the recorder was not started this time.
  EXPECT_EQ(rec.calls().size(), 2u);
  EXPECT_EQ(*last_heard(), "plain words");
}

TEST_F(ListenTest, ConversationTurnsCarryTheEngineReportAndTheTime) {
  sidecar().prints("hello\n");
  // Read before the turn as a lower bound for its time stamp. A stamp cut to whole seconds would
  // usually fall before it.
  const auto before = core::system_clock().now();
  const auto got = conversation_turn(settings, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(sidecar().calls().back().argv, (std::vector<std::string>{"listen", "4"}));
  EXPECT_EQ(got->at("ok"), true);
  EXPECT_EQ(got->at("text"), "hello");
  EXPECT_EQ(got->at("engine").at("stt"), "apple-speech-sidecar");
  const std::string at = got->at("at");
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  const auto stamp = core::parse_rfc3339(at);
  ASSERT_TRUE(stamp) << at;
  EXPECT_GE(*stamp, before);
  // The first 30 characters fix the key order and stop inside the name "engine", before its report
  // begins.
  EXPECT_EQ(got->dump().substr(0, 30), R"({"ok":true,"text":"hello","eng)");

  sidecar().exits(1);
  // With the sidecar failing and no recorder there, the listen's error comes back as it is, not
  // wrapped in JSON.
  EXPECT_EQ(conversation_turn(settings, 2).error(), kNoCaptureTool);
}

TEST_F(ListenTest, OneShotListensAreBounded) {
  sidecar().prints("hello\n");
  EXPECT_EQ(listen_once(settings, 86'400), "hello");
  EXPECT_EQ(sidecar().calls().back().argv, (std::vector<std::string>{"listen", "120"}));

  // A sidecar that writes past the limit is stopped: it could not listen.
  sidecar().runs_shell("head -c " + std::to_string(kMaxToolOutput + 1) + " /dev/zero");
  auto stopped = listen_once(settings, 1);
  ASSERT_FALSE(stopped) << stopped->size() << " bytes heard";
  // The missing recorder is what gets reported, which shows that the listen went on to its
  // fallback after the sidecar was stopped.
  EXPECT_EQ(stopped.error(), kNoCaptureTool);
}

TEST_F(ListenTest, WhileTheRoomHoldsTheMicrophone) {
  sidecar().prints(R"({"ok":true})");
  // Set directly, as if a room had claimed the microphone earlier.
  CLAIMED.store(true);
  EXPECT_EQ(listen_turn(settings, {}).error(), kRoomHoldsMicrophone);
  EXPECT_EQ(listen_once(settings, {}).error(), kRoomHoldsMicrophone);
  EXPECT_EQ(conversation_turn(settings, {}).error(), kRoomHoldsMicrophone);
  EXPECT_EQ(start_conversation().error(), kRoomHoldsMicrophone);
  EXPECT_EQ(start_listening().error(), kRoomHoldsMicrophone);
  // Switching the flag off is allowed during a claim; only switching it on is refused.
  EXPECT_EQ(stop_listening(), true);
  // The refusals came before any child was started or any line logged.
  EXPECT_TRUE(sidecar().calls().empty());
  EXPECT_TRUE(voice_lines().empty());
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 0u);
  // The refused commands changed no flag.
  EXPECT_FALSE(**conversation_active().lock());
  EXPECT_FALSE(**wake_armed().lock());
  EXPECT_FALSE(**listening().lock());
}

TEST_F(ListenTest, ConversationModeKeepsTheRoomOutAndArmsTheWakeWord) {
  EXPECT_EQ(start_conversation(), true);
  // Starting twice is no error and changes nothing further.
  EXPECT_EQ(start_conversation(), true);
  EXPECT_TRUE(**conversation_active().lock());
  EXPECT_EQ(wake_is_armed(), true);
  // No lease is alive here, so the conversation flag alone keeps the room out.
  EXPECT_EQ(with_microphone_lock().error(), kOneToOneBusy);
  EXPECT_FALSE(CLAIMED.load());

  // Stopping speech raises GEN by one, which makes it visible here without any speech playing.
  const auto generation = GEN.load();
  EXPECT_EQ(end_conversation(), true);
  EXPECT_EQ(GEN.load(), generation + 1) << "speech stopped";
  EXPECT_FALSE(**conversation_active().lock());
  EXPECT_TRUE(with_microphone_lock().has_value());
  // The check above really took the claim, so it is given back by hand.
  CLAIMED.store(false);
  EXPECT_EQ(wake_is_armed(), true);
  // Ending a conversation that is already off still stops speech, hence the second step of GEN.
  EXPECT_EQ(end_conversation(), true);
  EXPECT_EQ(GEN.load(), generation + 2);
}

TEST_F(ListenTest, TheFlags) {
  // These two lines expect the starting values, so neither flag may carry a value over from an
  // earlier test.
  EXPECT_EQ(last_heard(), "");
  EXPECT_EQ(wake_is_armed(), false);
  EXPECT_EQ(set_wake_armed(true), true);
  EXPECT_EQ(wake_is_armed(), true);
  EXPECT_EQ(set_wake_armed(false), true);
  EXPECT_EQ(wake_is_armed(), false);
  EXPECT_EQ(start_listening(), true);
  EXPECT_TRUE(**listening().lock());
  EXPECT_EQ(stop_listening(), true);
  EXPECT_FALSE(**listening().lock());
}

// In a child process: a poisoned lock stays poisoned for the rest of the process.
TEST_F(ListenTest, APoisonedFlagFailsItsCommands) {
  // The sidecar works, so the listen below can fail only when it stores its text.
  sidecar().prints("heard");
  // The guard is destroyed while an exception unwinds, which poisons the mutex. The catch must sit
  // inside the thread, since an exception that leaves a thread ends the process. The wake flag
  // still answers because it has its own mutex, and _Exit reports the outcome without running
  // static destructors.
  EXPECT_EXIT(
      {
        std::thread([] {
          try {
            auto guard = last_partial().lock();
            throw 1;
          } catch (int) {
          }
        }).join();
        const bool ok = last_partial().is_poisoned() && last_heard().error() == kPoisonedLock &&
                        listen_once(settings, {}).error() == kPoisonedLock && wake_is_armed() == false;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ListenTest, TheMicrophoneSettingsOpenWithoutWaiting) {
  FakeTool opener(env.bin(), "gnome-control-center");
  EXPECT_TRUE(request_mic(settings));
  // request_mic() returns before the opener has run, so the test waits for the recorded call.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; opener.calls().empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  // The first element of the configured command is the program, and the rest are its arguments.
  EXPECT_EQ(opener.calls()[0].argv, std::vector<std::string>{"sound"});
  fs::remove(opener.path());
  EXPECT_TRUE(request_mic(settings)) << "true when it is not installed";
}

}  // namespace
}  // namespace voice
