/*
 * Exercises synthesis, its retry, readiness and the small request and reply helpers against a
 * scripted worker double. The double stands where the Python interpreter would, so the production
 * start path runs unchanged. A test writes a script for the double, calls the voice functions,
 * then reads back the start count, request log and event log that it left in the voice folder. The
 * worker, failure record and install state belong to the whole process, so they are reset between
 * tests.
 */
#include "voice/kokoro.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/kokoro_double.h"
#include "zun_core/folders.h"
#include "zun_core/settings.h"
#include "zun_core/voice_state.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

// A voice folder whose interpreter is the worker double, scripted through double.json.
class KokoroTest : public testsupport::IsolatedTest {
 protected:
  // Long waits keep a slow machine from failing tests that are not about timing; the timeout cases
  // shorten them.
  void SetUp() override {
    testsupport::install_kokoro_double(folder, TOLVEKOS_KOKORO_WORKER_DOUBLE);
    settings.kokoro_ready_wait = 10s;
    settings.kokoro_reply_wait = 10s;
  }
  void TearDown() override {
    // Poison is ignored so that clean-up still works if a test threw while holding one of these
    // locks.
    kokoro_worker().lock_ignoring_poison()->reset();
    *zun_core::voice_failure().lock_ignoring_poison() = std::nullopt;
    zun_core::install_state().lock_ignoring_poison()->busy = false;
  }

  // A fresh start: no worker, nothing counted or recorded.
  void script(const Json& config) {
    // The worker goes first: one kept from the previous script would be reused, and the new
    // script's starts would not be counted from zero.
    kokoro_worker().lock_ignoring_poison()->reset();
    // remove_all also deletes directories, which matters because one failure case puts a directory
    // where the worker script belongs.
    for (const char* file : {"starts.count", "requests.log", "events.log", "kokoro_worker.py"})
      fs::remove_all(folder / file);
    testsupport::spill(folder / "double.json", config.dump());
  }
  // Before the first start there is no file; the read then fails and the count stays 0.
  int starts() const {
    int n = 0;
    std::ifstream(folder / "starts.count") >> n;
    return n;
  }
  std::vector<std::string> lines_of(const char* file) const {
    std::istringstream in(testsupport::slurp(folder / file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // True while a worker is recorded for reuse, which after a synthesis means that the last
  // exchange succeeded.
  bool worker_kept() { return kokoro_worker().lock_ignoring_poison()->has_value(); }
  std::string log_text() const { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }

  // Read during construction, after the base class has set up the isolated environment, so it
  // names the test's own voice folder.
  const fs::path folder = zun_core::voice_dir();
  Settings settings;
};

TEST_F(KokoroTest, FirstSynthesisStartsTheWorkerAndSendsTheRequest) {
  script(Json::object());
  auto done = kokoro_synth(settings, "Hello \"you\".", "af_heart", 1.25);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->ms, 12u);
  EXPECT_EQ(testsupport::slurp(done->wav), "RIFF....WAVE");
  EXPECT_EQ(done->wav.parent_path(), env.tmp() / ("tolvekos-" + std::to_string(::geteuid())));
  EXPECT_TRUE(done->wav.filename().string().starts_with("tolvekos-tts-" + std::to_string(::getpid()) + "-"));
  // The number before the colon is the index of the worker start that received the request, so
  // "0:" is the first worker. The rest is the request line exactly as sent.
  EXPECT_EQ(lines_of("requests.log"),
            std::vector<std::string>{"0:{\"id\":1,\"out\":\"" + done->wav.string() +
                                     "\",\"speed\":1.25,\"text\":\"Hello \\\"you\\\".\",\"voice\":\"af_heart\"}"});
  EXPECT_EQ(testsupport::slurp(folder / "kokoro_worker.py"), kokoro_worker_script()) << "written before the start";
  EXPECT_TRUE(log_text().ends_with("[zun] kokoro worker up load_ms=7\n")) << log_text();
  EXPECT_TRUE(worker_kept());

  // A second synthesis must get a new file but the same worker.
  auto again = kokoro_synth(settings, "Again.", "af_bella", 1.0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->wav, done->wav);
  EXPECT_EQ(starts(), 1) << "one worker stays loaded";
}

TEST_F(KokoroTest, EveryFailureRow) {
  // One row describes a scripted run and what must be left of it: the error, the number of starts
  // counted by the double, and whether a worker stays recorded.
  struct Case {
    const char* what;
    Json config;
    std::string error;  // "" for success
    int starts;
    bool kept;
    std::function<void()> prepare = [] {};
    std::chrono::milliseconds wait = 10s;
  };
  // Each element scripts one start of the double, in order, so two elements describe the first
  // worker and the one the retry starts.
  auto plan = [](std::vector<Json> starts) { return Json{{"starts", starts}}; };
  const Json ok = Json::object();
  // The start counts follow the retry rule. A worker that never gets ready fails the call at once,
  // giving 1, while a failed exchange brings a second worker, giving 2. A count of 0 means the
  // failure came before the double ran. The worker is kept only in the rows that succeed.
  const std::vector<Case> cases = {
      {"no banner: the output ends", plan({{{"banner", "none"}}}), "kokoro: no banner", 1, false},
      {"a warning before the ready line", plan({{{"banner", "warning"}}}), "kokoro: no banner", 1, false},
      {"ready false with its error", plan({{{"banner", "not-ready"}}}), "kokoro not ready: model file missing", 1, false},
      {"ready false alone", plan({{{"banner", "not-ready-bare"}}}), "kokoro not ready: ?", 1, false},
      {"silence instead of a ready line", plan({{{"banner", "silent"}}}),
       "the Kokoro worker sent no ready line within 300 ms", 1, false, [] {}, 300ms},
      {"the worker exits after its replies", plan({{{"replies", {"exit"}}}, ok}), "", 2, true},
      {"ok false twice", plan({{{"replies", {"fail"}}}, {{"replies", {"fail"}}}}), "unknown voice: Warm", 2, false},
      {"ok false once", plan({{{"replies", {"fail"}}}, ok}), "", 2, true},
      {"ok false without an error", plan({{{"replies", {"fail-bare"}}}, {{"replies", {"fail-bare"}}}}),
       "synth failed", 2, false},
      {"a reply that is not JSON", plan({{{"replies", {"garbage"}}}, {{"replies", {"garbage"}}}}),
       core::parse_strict("this is not json").error(), 2, false},
      {"a worker that stopped reading", plan({{{"banner", "close-input"}}, {{"banner", "close-input"}}}),
       "Broken pipe (os error 32)", 2, false},
      {"silence instead of a reply", plan({{{"replies", {"silent"}}}, {{"replies", {"silent"}}}}),
       "the Kokoro worker sent no reply within 300 ms", 2, false, [] {}, 300ms},
      {"a reply line past the limit", plan({{{"replies", {"long"}}}, {{"replies", {"long"}}}}),
       "a line longer than 65536 bytes", 2, false},
      {"the retry's start fails", plan({{{"replies", {"exit"}}}, {{"banner", "not-ready"}}}),
       "kokoro not ready: model file missing", 2, false},
      {"the script cannot be written", ok, "Is a directory (os error 21)", 0, false,
       [this] { fs::create_directory(folder / "kokoro_worker.py"); }},
      {"the interpreter cannot be started", ok, "kokoro spawn: ", 0, false,
       [this] {
         // The double is replaced by a script whose start must fail, so the count stays 0.
         fs::remove(folder / "venv/bin/python");
         testsupport::spill(folder / "venv/bin/python", "#!/bin/sh\n");
       }},
  };
  for (const auto& c : cases) {
    script(c.config);
    c.prepare();
    // Both waits get the row's value, since a row may be silent before the ready line or before
    // the reply.
    settings.kokoro_ready_wait = settings.kokoro_reply_wait = c.wait;
    auto done = kokoro_synth(settings, "Hello.", "af_heart", 1.0);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.what << ": " << done.error();
    } else if (done) {
      ADD_FAILURE() << c.what << ": succeeded";
    } else if (c.error.ends_with(": ")) {
      // An expected text ending in ": " is only a prefix, because the system's own wording follows
      // it.
      EXPECT_TRUE(done.error().starts_with(c.error)) << c.what << ": " << done.error();
    } else {
      EXPECT_EQ(done.error(), c.error) << c.what;
    }
    EXPECT_EQ(starts(), c.starts) << c.what;
    EXPECT_EQ(worker_kept(), c.kept) << c.what;
  }
}

// Only the first start is scripted to exit; the second has no entry and answers normally. The two
// logged lines must then differ in nothing but the start index, 0 and 1, which also proves that
// the output path is unchanged.
TEST_F(KokoroTest, TheRetrySendsTheSameRequestToANewWorker) {
  script({{"starts", {{{"replies", {"exit"}}}}}});
  ASSERT_TRUE(kokoro_synth(settings, "Hello.", "af_heart", 1.0));
  const auto sent = lines_of("requests.log");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("0:{"));
  EXPECT_EQ(sent[1], "1:" + sent[0].substr(2));
}

// The delay makes the two calls overlap, so without the lock their exchanges could mix. The log
// must show one finished exchange before the other begins, and index 0 throughout shows that both
// used the same worker.
TEST_F(KokoroTest, TwoThreadsTakeTurnsWithFilesOfTheirOwn) {
  script({{"delay_ms", 150}});
  // Both begin as failures, so a thread that assigned nothing would fail the assertions below.
  core::Result<Synthesis> first = core::fail(""), second = core::fail("");
  std::thread a([&] { first = kokoro_synth(settings, "One.", "af_heart", 1.0); });
  std::thread b([&] { second = kokoro_synth(settings, "Two.", "af_heart", 1.0); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->wav, second->wav);
  EXPECT_EQ(lines_of("events.log"), (std::vector<std::string>{"in 0", "out 0", "in 0", "out 0"}))
      << "the second request waits for the first reply";
}

TEST_F(KokoroTest, APoisonedWorkerLockRefusesEverySynthesis) {
  script(Json::object());
  // The body runs in a child process, so the poisoned lock dies with it and cannot affect later
  // tests. Exit code 0 requires both the refusal and that no worker was started.
  EXPECT_EXIT(
      {
        (void)kokoro_worker().with_lock([](auto&) -> int { throw std::runtime_error("a failed holder"); });
        auto done = kokoro_synth(settings, "Hello.", "af_heart", 1.0);
        std::exit(!done && done.error() == kPoisonedLock && starts() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each obstacle is set alone and cleared before the next, so every false has a single cause. The
// recorded failure, the running repair and the "apple" setting leave the files fine; removing the
// interpreter breaks both answers.
TEST_F(KokoroTest, ReadinessInItsOrder) {
  EXPECT_TRUE(kokoro_files_ok());
  EXPECT_TRUE(kokoro_ready());
  zun_core::set_failure("synthesis-failed");
  EXPECT_FALSE(kokoro_ready());
  *zun_core::voice_failure().lock().value() = std::nullopt;
  zun_core::install_state().lock().value()->busy = true;
  EXPECT_FALSE(kokoro_ready()) << "a repair is running, though the folder is complete";
  zun_core::install_state().lock().value()->busy = false;
  ASSERT_TRUE(zun_core::settings_set(Json{{"tts", "apple"}}));
  EXPECT_FALSE(kokoro_ready());
  EXPECT_TRUE(kokoro_files_ok());
  ASSERT_TRUE(zun_core::settings_set(Json{{"tts", "kokoro"}}));
  EXPECT_TRUE(kokoro_ready());
  fs::remove(folder / "venv/bin/python");
  EXPECT_FALSE(kokoro_files_ok());
  EXPECT_FALSE(kokoro_ready());
}

TEST_F(KokoroTest, TheRoomsSynthesisIsKokoroOnly) {
  script(Json::object());
  // "calm" is a style alias, so the request must carry the mapped voice.
  ASSERT_TRUE(zun_core::settings_set(Json{{"kokoroVoice", "calm"}, {"speed", 2}}));
  auto done = situation_room_synthesize(settings, "**Shabbat** shalom");
  ASSERT_TRUE(done) << done.error();
  // substr(2) drops the "0:" index, leaving the plain JSON request.
  const auto sent = core::parse_strict(lines_of("requests.log").at(0).substr(2)).value();
  EXPECT_EQ(sent["voice"], "af_sarah");
  // The asterisks are gone and the words respelled, so the text was cleaned for speech before it
  // was sent.
  EXPECT_EQ(sent["text"], "Shah-bot Shah-lome");
  EXPECT_EQ(sent["speed"], 2.0);

  // Two failing starts are needed, because a single one would be hidden by the retry.
  script({{"starts", {{{"replies", {"fail"}}}, {{"replies", {"fail"}}}}}});
  EXPECT_EQ(situation_room_synthesize(settings, "Hi").error(), kRoomSynthesisFailed);
  EXPECT_FALSE(zun_core::failure_text()) << "the room does not fill the failure record";

  // With "apple" chosen the call is refused before any synthesis, hence a different message from
  // the failed one above.
  ASSERT_TRUE(zun_core::settings_set(Json{{"tts", "apple"}}));
  EXPECT_EQ(situation_room_synthesize(settings, "Hi").error(), kRoomNeedsKokoro);
}

TEST(KokoroAliases, MapOnlyTheFourStyles) {
  EXPECT_EQ(kokoro_voice_for("bright"), "af_nicole");
  EXPECT_EQ(kokoro_voice_for("clear"), "af_bella");
  EXPECT_EQ(kokoro_voice_for("warm"), "af_heart");
  EXPECT_EQ(kokoro_voice_for("calm"), "af_sarah");
  // Matching is case-sensitive, so "Warm" passes through as an ordinary voice name.
  EXPECT_EQ(kokoro_voice_for("Warm"), "Warm");
  EXPECT_EQ(kokoro_voice_for("am_adam"), "am_adam");
}

TEST(KokoroRequest, KeysInOrderAndOddValues) {
  EXPECT_EQ(kokoro_request("/tmp/a.wav", 1.0, "Hi", "af_heart"),
            R"({"id":1,"out":"/tmp/a.wav","speed":1.0,"text":"Hi","voice":"af_heart"})");
  // The byte ff is not valid UTF-8 and turns into the three bytes ef bf bd, the replacement
  // character; NaN turns into null.
  EXPECT_EQ(kokoro_request("/tmp/\xff.wav", std::nan(""), "Hi", "v"),
            "{\"id\":1,\"out\":\"/tmp/\xef\xbf\xbd.wav\",\"speed\":null,\"text\":\"Hi\",\"voice\":\"v\"}");
}

TEST(KokoroReply, Outcomes) {
  // The spaces around the object are trimmed before parsing.
  EXPECT_EQ(read_kokoro_reply(R"( {"id":1,"ok":true,"ms":40,"secs":1.5} )").value(), 40u);
  EXPECT_EQ(read_kokoro_reply(R"({"ok":true,"ms":-3})").value(), 0u);
  EXPECT_EQ(read_kokoro_reply(R"({"ok":true})").value(), 0u);
  EXPECT_EQ(read_kokoro_reply(R"({"ok":false,"error":"bad"})").error(), "bad");
  // The string "true" is not the value true, and the number 7 is no error text, so the default
  // message is used.
  EXPECT_EQ(read_kokoro_reply(R"({"ok":"true","error":7})").error(), "synth failed");
  EXPECT_EQ(read_kokoro_reply("[1]").error(), "synth failed");
  // An empty line is a parse failure, whose text is not pinned here.
  EXPECT_FALSE(read_kokoro_reply("").has_value());
}

}  // namespace
}  // namespace voice
