/*
 * Drives the pipe and the voice commands with real threads and child processes, with doubles for
 * the Kokoro worker, the player and the speech tool. The doubles record their calls, and the tests
 * read those records to see what was synthesized, spoken and played, and in what order. Tests of a
 * stop first wait for such a record, so that the stop meets a piece that is really playing. The
 * worker, the recorded failure and the microphone claim belong to the process, not to one test, so
 * teardown clears them.
 */
#include "voice/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <ranges>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "tests/support/kokoro_double.h"
#include "voice/commands.h"
#include "voice/kokoro.h"
#include "voice/microphone.h"
#include "voice/system_voices.h"
#include "zun_core/folders.h"
#include "zun_core/selftest.h"
#include "zun_core/settings.h"
#include "zun_core/voice_state.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using Clock = std::chrono::steady_clock;

// The Kokoro worker double in a complete voice folder, a player script that logs what it plays
// (and how many requests the worker had by then) and a fake speech tool.
class PipelineTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    testsupport::install_kokoro_double(folder, TOLVEKOS_KOKORO_WORKER_DOUBLE);
    player_seconds({});
    // The voice list in the tool's own columns. Its one entry is the voice the expectations below
    // name as "English (America)", with the underscore turned into a space.
    espeak.prints("Pty Language Age/Gender VoiceName File\n 2  en-us  --/M  English_(America)  gmw/en-US\n");
    settings->speech = platform::espeak_speech({.tool = espeak.path().string()});
    settings->player = platform::paplay_player({.tool = (env.bin() / "player").string()});
    settings->kokoro_ready_wait = settings->kokoro_reply_wait = 10s;
  }
  void TearDown() override {
    // The worker is shared by the whole process; without the reset the next test could go on
    // talking to one started in this test's folder.
    kokoro_worker().lock_ignoring_poison()->reset();
    *zun_core::voice_failure().lock_ignoring_poison() = std::nullopt;
    // SpeakingAWholeText leaves the claim set, and a later test would then be refused with
    // kRoomHoldsMicrophone.
    CLAIMED.store(false);
  }

  void worker(const Json& config) { testsupport::spill(folder / "double.json", config.dump()); }
  // The player's n-th run sleeps seconds[n-1] (0 past the list).
  void player_seconds(const std::vector<double>& seconds) {
    // One shell case per run: {0.5, 0.2} becomes "1) sleep 0.500000;; 2) sleep 0.200000;; ", and
    // the closing *) lets later runs exit at once.
    std::string cases;
    for (std::size_t i = 0; i < seconds.size(); ++i) cases += std::to_string(i + 1) + ") sleep " + std::to_string(seconds[i]) + ";; ";
    const fs::path log = env.root() / "played.log";
    // The play log is also the run counter: n is its line count plus one. The line is written
    // before the sleep, so a run counts as played from its start, and synth is the number of
    // requests the worker had logged by then.
    testsupport::spill(env.bin() / "player",
                       "#!/bin/sh\n"
                       "n=$(( $(cat '" + log.string() + "' 2>/dev/null | wc -l) + 1 ))\n"
                       "synth=$(cat '" + (folder / "requests.log").string() + "' 2>/dev/null | wc -l)\n"
                       "echo \"$1 $synth\" >> '" + log.string() + "'\n"
                       "case $n in " + cases + "*) ;; esac\n");
    ::chmod((env.bin() / "player").c_str(), 0755);
  }
  struct Played {
    fs::path file;
    int synthesized;
  };
  std::vector<Played> played() const {
    std::istringstream in(testsupport::slurp(env.root() / "played.log"));
    std::vector<Played> out;
    for (std::string file; in >> file;) {
      int synthesized = 0;
      in >> synthesized;
      out.push_back({file, synthesized});
    }
    return out;
  }
  std::size_t requests() const {
    std::istringstream in(testsupport::slurp(folder / "requests.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // What the speech tool rendered, without the file it rendered into.
  std::vector<std::vector<std::string>> spoken() const {
    // Leaves out the voice listings and cuts "-w" with its file name, which differs per run: {-v,
    // V, -w, F, --, text} becomes {-v, V, --, text}.
    std::vector<std::vector<std::string>> out;
    for (auto argv : espeak.calls() | std::views::transform(&testsupport::Invocation::argv)) {
      if (argv == std::vector<std::string>{"--voices"}) continue;
      if (argv.size() > 3 && argv[2] == "-w") argv.erase(argv.begin() + 2, argv.begin() + 4);
      out.push_back(std::move(argv));
    }
    return out;
  }
  bool no_audio_left() const {
    for (const auto& entry : fs::recursive_directory_iterator(env.tmp()))
      if (entry.path().filename().string().starts_with("tolvekos-tts-")) return false;
    return true;
  }
  template <class Pred>
  static bool within(std::chrono::milliseconds limit, Pred pred) {
    // Polls every 5 ms. The last call after the deadline gives a condition that came true during
    // the final sleep its chance, and checks once even when the limit is zero.
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms))
      if (pred()) return true;
    return pred();
  }
  std::string log_text() const { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }
  Json first_request() const {
    // Each logged line has two characters before its JSON. With the newline at index 20, the 18
    // characters from index 2 on are parsed.
    const std::string all = testsupport::slurp(folder / "requests.log");
    return core::parse_strict(all.substr(2, all.find('\n') - 2)).value_or(Json());
  }

  // The pipe is bound to the value GEN has now, so a stop_all after this call cancels it. The
  // callback writes to the fixture, which must therefore outlive the playback thread.
  TtsPipe start(bool kokoro, std::string voice = "warm") {
    return TtsPipe::start(settings, [this] { ++speaking_events; }, kokoro, std::move(voice), GEN.load(), Clock::now(),
                          1.0);
  }

  const fs::path folder = zun_core::voice_dir();
  testsupport::FakeTool espeak{env.bin(), "espeak-ng"};
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  // Raised on the playback thread and read on the test's thread.
  std::atomic<int> speaking_events{0};
};

TEST_F(PipelineTest, PiecesPlayInOrderWhileTheNextAreSynthesized) {
  // The long first run gives synthesis time to get ahead, which the count checked for the second
  // run depends on.
  player_seconds({0.5, 0.2, 0.2, 0.2});
  auto pipe = start(true);
  for (const char* piece : {"One is first.", "**Two** is next.", "Three follows.", "Four ends it."}) pipe.push(piece);
  const SpeechReport report = pipe.finish();
  const auto plays = played();
  ASSERT_EQ(plays.size(), 4u);
  // The pipe's file names sort in the order of the pieces, so comparing paths is enough to prove
  // the order of playing.
  for (std::size_t i = 1; i < plays.size(); ++i) EXPECT_LT(plays[i - 1].file, plays[i].file) << "in order";
  EXPECT_GE(plays[1].synthesized, 3) << "piece three was synthesized while piece one played";
  EXPECT_EQ(speaking_events.load(), 1);
  ASSERT_TRUE(report.first_audio_ms);
  EXPECT_EQ(report.synth_ms, (std::vector<std::uint64_t>{12, 12, 12, 12}));
  EXPECT_EQ(report.engine, "kokoro");
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(no_audio_left()) << "each file is deleted after playing";
  EXPECT_EQ(first_request()["voice"], "af_heart") << "the style alias is mapped for Kokoro";
}

// The worker takes a second per piece; the second piece plays long, and a stop comes while it
// plays and piece three is being synthesized.
TEST_F(PipelineTest, AStopDuringThe2ndOf4Pieces) {
  // With a second per piece, piece two starts to play after about two seconds, and piece three is
  // in the worker for the second after that. The stop lands in that gap.
  worker({{"delay_ms", 1000}});
  player_seconds({0.05, 20});
  auto pipe = start(true);
  for (const char* piece : {"One is first.", "Two is next.", "Three follows.", "Four ends it."}) pipe.push(piece);
  ASSERT_TRUE(within(20s, [&] { return played().size() == 2; })) << "piece two never played";
  const auto stopped_at = Clock::now();
  stop_all();
  const SpeechReport report = pipe.finish();
  // The player would sleep for 20 seconds, so returning within 5 proves that it was ended.
  EXPECT_LT(Clock::now() - stopped_at, 5s) << "piece two was cut off, not played out";
  EXPECT_EQ(played().size(), 2u) << "piece three was deleted unplayed";
  EXPECT_EQ(requests(), 3u) << "piece four was never synthesized";
  EXPECT_EQ(speaking_events.load(), 1);
  // Piece three was already with the worker at the stop, so its time is still reported although
  // its file is never played.
  EXPECT_EQ(report.synth_ms.size(), 3u);
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(no_audio_left());
  // The pid has to be cleared once the player is gone, or a later stop would aim at a process that
  // no longer exists.
  EXPECT_EQ(*play_pid::P().lock().value(), std::nullopt);
}

TEST_F(PipelineTest, AKokoroFailureMidwayFallsBackForThatPieceOnly) {
  // The first worker answers once and then fails, and the one started after it fails as well.
  // Piece two thus goes to the system voice, while piece three is Kokoro's again.
  worker({{"starts", {{{"replies", {"ok", "fail"}}}, {{"replies", {"fail"}}}}}});
  auto pipe = start(true, "af_bella");
  for (const char* piece : {"One is first.", "Two is next.", "Three follows."}) pipe.push(piece);
  const SpeechReport report = pipe.finish();
  EXPECT_EQ(played().size(), 3u) << "two of Kokoro's files and the system voice's";
  EXPECT_EQ(spoken(), (std::vector<std::vector<std::string>>{{"-v", "English (America)", "--", "Two is next."}}));
  // One piece that fell back is enough to change the engine for the whole report.
  EXPECT_EQ(report.engine, "apple");
  EXPECT_EQ(report.synth_ms.size(), 2u);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(zun_core::failure_text(), "synthesis-failed");
  EXPECT_NE(log_text().find("[zun] voice=apple reason=kokoro-synthesis-failed; repair local voice in Settings\n"),
            std::string::npos);
  EXPECT_FALSE(kokoro_ready()) << "the next reply starts with the system voice";
}

TEST_F(PipelineTest, TheSystemVoiceSpeaksEveryPieceWhenKokoroIsNotUsed) {
  auto pipe = start(false, "calm");
  // The heading loses its mark and the row of asterisks has nothing left to say, so three pushes
  // give two utterances.
  for (const char* piece : {"# Heading", "***", "Then a sentence."}) pipe.push(piece);
  const SpeechReport report = pipe.finish();
  EXPECT_EQ(spoken(), (std::vector<std::vector<std::string>>{{"-v", "English (America)", "--", "Heading"},
                                                             {"-v", "English (America)", "--", "Then a sentence."}}));
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(report.synth_ms.empty());
  EXPECT_EQ(report.engine, "apple");
  espeak.exits(1);
  auto failing = start(false);
  failing.push("Nobody hears this.");
  EXPECT_FALSE(failing.finish().ok);
}

TEST_F(PipelineTest, APipeDroppedUnfinishedStillFinishesAlone) {
  player_seconds({0.2, 0.2});
  {
    auto pipe = start(true);
    pipe.push("One is first.");
    pipe.push("Two is next.");
  }
  // This wait also keeps the fixture alive while the abandoned threads still use it.
  EXPECT_TRUE(within(20s, [&] { return played().size() == 2; }));
  // Needs a wait of its own: the second run is logged when it starts, and its file is deleted only
  // after it has played.
  EXPECT_TRUE(within(5s, [&] { return no_audio_left(); }));
}

TEST_F(PipelineTest, SpeakingAWholeText) {
  EXPECT_EQ(speak_text_with_voice(settings, "Short one.", std::nullopt, std::nullopt).value(), true);
  EXPECT_EQ(played().size(), 1u) << "no boundary: spoken once at the end";
  const std::string log = log_text();
  EXPECT_NE(log.find("[zun] voice=kokoro reason=ready\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[zun] speak voice=kokoro chars=10 first_audio_ms=Some("), std::string::npos) << log;
  EXPECT_NE(log.find(") synth_ms=[12] total_ms="), std::string::npos) << log;

  // Only markup, so no piece is played. That counts as success, with no first audio and no
  // synthesis times.
  EXPECT_EQ(speak_text_with_voice(settings, "** __ ~~", std::nullopt, std::nullopt).value(), true);
  EXPECT_NE(log_text().find("first_audio_ms=None synth_ms=[] total_ms="), std::string::npos);

  EXPECT_EQ(speak_text_with_voice(settings, "Said by the system voice. Twice over.", "apple", "clear").value(), true);
  EXPECT_EQ(spoken().size(), 2u);
  // Two sentences, each with one listing and one rendering: 2 x 2 = 4 calls.
  EXPECT_EQ(espeak.calls().size(), 4u) << "the system voice lists its voices per utterance";
  EXPECT_NE(log_text().find("[zun] voice=apple reason=backend=apple\n"), std::string::npos);

  espeak.exits(1);
  EXPECT_EQ(speak_text_with_voice(settings, "Fails.", "apple", std::nullopt).error(), kSpeechFailed);

  // The log is compared as a whole, so the refusal has to come before the first line is written.
  const std::string before = log_text();
  CLAIMED.store(true);
  EXPECT_EQ(speak_text_with_voice(settings, "Hi.", std::nullopt, std::nullopt).error(), kRoomHoldsMicrophone);
  EXPECT_EQ(log_text(), before) << "nothing is logged or spoken";
}

TEST_F(PipelineTest, VoiceSpeakAndItsStop) {
  CLAIMED.store(true);
  EXPECT_EQ(voice_speak(settings, "Hi.", std::nullopt, std::nullopt, std::nullopt).error(), kRoomHoldsMicrophone);
  CLAIMED.store(false);

  player_seconds({20});
  // Starts as a failure, so the check after the join passes only if the thread stored a result.
  core::Result<bool> spoken = core::fail("");
  std::thread speaker(
      [&] { spoken = voice_speak(settings, "A first piece. A second piece.", std::nullopt, "af_sarah", "avspeech"); });
  ASSERT_TRUE(within(20s, [&] { return played().size() == 1; }));
  const auto generation = GEN.load();
  EXPECT_EQ(voice_stop_speaking().value(), true);
  speaker.join();
  // The command raises GEN exactly once.
  EXPECT_EQ(GEN.load(), generation + 1);
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_TRUE(*spoken) << "a stopped reply is not a failed one";
  EXPECT_EQ(played().size(), 1u);
  // Counts the whole text: 14 characters, a space and 15 more make 30.
  EXPECT_NE(log_text().find("[voice] tts start chars=30\n"), std::string::npos);
  EXPECT_EQ(first_request()["voice"], "af_sarah") << "voiceId when no voice is given";
}

TEST_F(PipelineTest, TheStopEndsTheSystemVoiceWithoutItsFallback) {
  // A sidecar found here speaks in place of the speech tool, which is left as the fallback.
  const fs::path app_support = env.home() / "Library/Application Support/TolvekOS/bin";
  fs::create_directories(app_support);
  testsupport::FakeTool sidecar(app_support, "Selvane");
  sidecar.sleeps(30s);
  core::Result<bool> result = core::fail("");
  std::thread speaker([&] { result = speak_text_with_voice(settings, "Spoken slowly.", "apple", std::nullopt); });
  ASSERT_TRUE(within(20s, [&] { return sidecar.calls().size() == 1; })) << "the sidecar never spoke";
  EXPECT_EQ(voice_stop_speaking().value(), true);
  speaker.join();
  // Ending the sidecar looks like a failed utterance from outside; the result must still be true,
  // since it was stopped on purpose.
  EXPECT_EQ(result.value(), true);
  EXPECT_TRUE(spoken().empty()) << "no fallback after a stop";
  EXPECT_TRUE(running_speech().pids().empty());
}

TEST_F(PipelineTest, SelfTestModeAndAPoisonedRecord) {
  // Runs in a child process, so the poisoned cell cannot reach other tests. The stop reports the
  // poisoned lock, yet GEN has gone up by one, so the pipes are cancelled even when the pid record
  // cannot be used.
  EXPECT_EXIT(
      {
        (void)speak_pid::CELL().with_lock([](auto&) -> int { throw std::runtime_error("a failed holder"); });
        const auto generation = GEN.load();
        auto stopped = voice_stop_speaking();
        std::exit(!stopped && stopped.error() == kPoisonedLock && GEN.load() == generation + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // In self-test mode both commands answer true and do nothing: GEN stays as it was and the log
  // stays empty. The child process keeps the flag from the other tests.
  EXPECT_EXIT(
      {
        zun_core::SELFTEST.store(true);
        const auto generation = GEN.load();
        const bool quiet = voice_speak(settings, "Hi.", std::nullopt, std::nullopt, std::nullopt).value() &&
                           voice_stop_speaking().value() && GEN.load() == generation && log_text().empty();
        std::exit(quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace voice
