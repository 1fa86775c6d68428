/*
 * Tests voice ranking, the two listing readers, where the sidecar is found, and whole utterances.
 * The ranking and reader tests work on values alone. The utterance tests run speak_system_voice
 * over the real platform speech and player code pointed at fake programs, then read the recorded
 * calls and the application log to see which child ran and in what order. Fake tools and the log
 * keep what earlier steps left, so counts such as three player calls add up over a whole test.
 */
#include "voice/system_voices.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "voice/microphone.h"
#include "voice/sidecar.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SystemVoice;

std::vector<SystemVoice> en_us(std::initializer_list<const char*> names) {
  std::vector<SystemVoice> voices;
  for (const char* name : names) voices.push_back({name, "en_US"});
  return voices;
}

TEST(SayVoice, RankingOverListings) {
  struct Case {
    std::vector<SystemVoice> voices;
    const char* style;
    std::string expected;  // a voice name, or the error text
  };
  // Worked through for bright: "Samantha (Enhanced)" ranks (1, 4) and "Zoe" (2, 0), so quality
  // wins over the style's first choice. "Alex" is on no list and gets 99, which is enough once
  // "Fred" is left out as a novelty. "Whisper (Enhanced)" is refused as well, since the novelty
  // check sees "whisper".
  const std::vector<Case> cases = {
      {en_us({"Samantha", "Ava (Premium)", "Samantha (Enhanced)"}), "warm", "Ava (Premium)"},
      {en_us({"Samantha", "Samantha (Enhanced)", "Zoe"}), "bright", "Samantha (Enhanced)"},
      {en_us({"Fred", "Samantha", "Alex"}), "warm", "Samantha"},
      {en_us({"Fred", "Alex"}), "warm", "Alex"},
      {en_us({"Zoe", "Susan", "Ava"}), "calm", "Susan"},
      {en_us({"Zoe", "Susan", "Ava"}), "bright", "Zoe"},
      {en_us({"Zoe", "Susan", "Ava"}), "clear", "Ava"},
      {en_us({"Zoe", "Susan", "Ava"}), "Bright", "Ava"},  // not exactly "bright": the warm list
      {en_us({"Zoe", "Susan", "Ava"}), "af_heart", "Ava"},
      {en_us({"Bad News", "Bells", "Zarvox", "Whisper (Enhanced)"}), "warm", kNoNaturalVoice},
      {{{"Daniel", "en_GB"}, {"Kate (Premium)", "en_GB"}}, "warm", kNoNaturalVoice},
      {{{"Daniel", "en_GB"}, {"English (America)", "en_US"}, {"us-mbrola-1", "en_US"}}, "warm", "English (America)"},
      {{}, "warm", kNoNaturalVoice},
  };
  for (const auto& c : cases) {
    auto got = pick_voice(c.voices, c.style);
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.style << " over " << c.voices.size() << " voices";
  }
}

TEST(SayVoice, TheMacListingReader) {
  const std::string listing =
      "Alex                en_US    # Most people recognize me by my voice.\n"
      "Ava (Premium)       en_US    # Hello, my name is Ava.\n"
      "Daniel              en_GB    # Hello, my name is Daniel.\n"
      "Odd en_US-ish       en_US_x  # not a candidate\n"
      "Nameless            en_US\n"
      "  Samantha   en_US  #Hi\r\n"
      "Bad \xff Byte        en_US    # bytes\n";
  const auto voices = read_say_voices(listing);
  std::vector<std::string> names;
  for (const auto& v : voices) {
    names.push_back(v.name);
    EXPECT_EQ(v.locale, "en_US");
  }
  // Daniel has another locale, "Nameless" has no '#', and the odd line fails because its first
  // "en_US" is followed by "-ish"; the reader does not look for a second one.
  EXPECT_EQ(names, (std::vector<std::string>{"Alex", "Ava (Premium)", "Samantha", "Bad \xef\xbf\xbd Byte"}));
  EXPECT_EQ(pick_voice(voices, "warm").value(), "Ava (Premium)");
}

TEST(SayVoice, TheEspeakListingReader) {
  const std::string listing =
      "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
      " 2  en-gb           --/M      English_(Great_Britain) gmw/en               (en 2)\n"
      " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\n"
      " 5  en-us-nyc       --/M      English_(America,_New_York_City) gmw/en-US-nyc\n"
      " 5  variant         --/M      Storm              !v/Storm             (en-us 5)\n"
      " 5  af              --/M      Afrikaans          gmw/af\n"
      "broken line\n";
  const auto voices = platform::read_espeak_voices(listing);
  // Seven lines less the heading and the broken one.
  ASSERT_EQ(voices.size(), 5u);
  EXPECT_EQ(voices[0].name, "English (Great Britain)");
  EXPECT_EQ(voices[0].locale, "en_GB");
  EXPECT_EQ(voices[1].name, "English (America)");
  EXPECT_EQ(voices[1].locale, "en_US");
  EXPECT_EQ(voices[2].locale, "en_US");
  // Taken from the language column: the "en-us" in the last column does not make it an American
  // voice.
  EXPECT_EQ(voices[3].locale, "variant");
  EXPECT_EQ(voices[4].locale, "af");
  // Both en_US voices are plain and unlisted, so the name decides: after "English (America", ')'
  // sorts before ','.
  EXPECT_EQ(pick_voice(voices, "warm").value(), "English (America)");
}

class SystemVoiceTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    // The double prints this whatever it is asked, so the same text serves the listing and is
    // ignored on a render.
    espeak.prints(
        "Pty Language Age/Gender VoiceName File Other Languages\n"
        " 2  en-us  --/M  English_(America)  gmw/en-US  (en 3)\n");
    settings.speech = platform::espeak_speech({.tool = espeak.path().string()});
    settings.player = platform::paplay_player({.tool = player.path().string()});
    // A link that leads nowhere keeps sidecar_path from finding a program beside the test binary,
    // so tests start without a sidecar.
    settings.executable_link = env.root() / "no-such-link";
  }
  void TearDown() override { CLAIMED.store(false); }

  testsupport::FakeTool& sidecar_in_app_support() {
    fs::create_directories(app_support);
    sidecar.emplace(app_support, "Selvane");
    return *sidecar;
  }
  std::string log_text() const { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }

  // The speech tool's render of `text` with the voice: "-v", voice, "-w", the file, "--", text;
  // the player played that file.
  void expect_rendered_and_played(const std::vector<std::string>& render, const std::string& text,
                                  std::size_t played) {
    ASSERT_EQ(render.size(), 6u);
    EXPECT_EQ(render[0], "-v");
    EXPECT_EQ(render[1], "English (America)");
    EXPECT_EQ(render[2], "-w");
    EXPECT_EQ(render[4], "--") << "the text can never be an option";
    EXPECT_EQ(render[5], text);
    ASSERT_GT(player.calls().size(), played);
    EXPECT_EQ(player.calls()[played].argv, std::vector<std::string>{render[3]});
    EXPECT_FALSE(fs::exists(render[3])) << "the rendered file is removed";
  }

  // The base class is built first, so `env` is ready for these initializers.
  testsupport::FakeTool espeak{env.bin(), "espeak-ng"};
  testsupport::FakeTool player{env.bin(), "player"};
  fs::path app_support = env.home() / "Library/Application Support/TolvekOS/bin";
  std::optional<testsupport::FakeTool> sidecar;
  Settings settings;
};

TEST_F(SystemVoiceTest, TheSidecarSpeaksAndAFailedRunFallsBack) {
  sidecar_in_app_support().exits(1);
  auto spoken = speak_system_voice(settings, "Hi \xc3\xa9!", "calm");
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_TRUE(*spoken);
  ASSERT_EQ(sidecar->calls().size(), 1u);
  EXPECT_EQ(sidecar->calls()[0].argv, (std::vector<std::string>{"speak", "--voice", "calm", "Hi \xc3\xa9!"}));
  const auto runs = espeak.calls();
  // The failed sidecar run picked no voice, so the fallback lists voices first and then renders.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv, std::vector<std::string>{"--voices"});
  expect_rendered_and_played(runs[1].argv, "Hi \xc3\xa9!", 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("[voice] voice=apple\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[voice] tts done ok=false ms="), std::string::npos) << log;
  // The é takes two bytes but counts once: 6 bytes, 5 characters. Being last also shows that the
  // fallback adds no line of its own.
  EXPECT_TRUE(log.ends_with(" chars=5\n")) << log;

  player.exits(1);  // the fallback fails too: false, not an error
  auto failed = speak_system_voice(settings, "Hi", std::nullopt);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_FALSE(*failed);
  EXPECT_EQ(sidecar->calls().back().argv[2], "warm");
}

TEST_F(SystemVoiceTest, TheSpeechToolWhenThereIsNoSidecar) {
  auto spoken = speak_system_voice(settings, "-rf everything", "warm");
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_TRUE(*spoken);
  expect_rendered_and_played(espeak.calls().back().argv, "-rf everything", 0);
  EXPECT_NE(log_text().find("[voice] tts done ok=true ms="), std::string::npos);

  // The renderer ends well whether or not a sound server took anything: the player's failure
  // is the run's, and the fallback renders and plays again.
  player.exits(1);
  auto unheard = speak_system_voice(settings, "Hi", "warm");
  ASSERT_TRUE(unheard) << unheard.error();
  EXPECT_FALSE(*unheard);
  // One play from the first utterance, then two here: the first run and its fallback.
  EXPECT_EQ(player.calls().size(), 3u);
  EXPECT_NE(log_text().find("[voice] tts done ok=false ms="), std::string::npos);
  player.exits(0);
  // Now rendering fails in the first run and again in the fallback, both before the player.
  espeak.exits(1);
  EXPECT_FALSE(speak_system_voice(settings, "Hi", "warm").value());
  EXPECT_EQ(player.calls().size(), 3u) << "nothing rendered, nothing played";
  espeak.exits(0);

  espeak.prints("Pty Language Age/Gender VoiceName File\n 2 en-gb --/M English gmw/en\n");
  EXPECT_EQ(speak_system_voice(settings, "Hi", "warm").error(), kNoNaturalVoice);
  settings.speech = platform::espeak_speech({.tool = (env.bin() / "missing").string()});
  EXPECT_EQ(speak_system_voice(settings, "Hi", "warm").error(), kCannotListVoices);
}

TEST_F(SystemVoiceTest, RefusedLeaseAndAFirstRunThatCannotStart) {
  // Stands for the room holding the microphone. The lease is asked for before the first log line,
  // so a refusal leaves no trace in the log.
  CLAIMED.store(true);
  EXPECT_EQ(speak_system_voice(settings, "Hi", "warm").error(), kRoomHoldsMicrophone);
  EXPECT_TRUE(espeak.calls().empty());
  EXPECT_EQ(log_text(), "") << "nothing is logged or spoken";
  CLAIMED.store(false);

  // The file exists but loses its execute permission: it is still chosen, and starting it fails.
  // That is an error, with no fallback.
  sidecar_in_app_support();
  ::chmod(sidecar->path().c_str(), 0644);
  auto refused = speak_system_voice(settings, "Hi", "warm");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Permission denied"), std::string::npos) << refused.error();
  EXPECT_NE(log_text().find("[voice] tts spawn failed: " + refused.error() + "\n"), std::string::npos) << log_text();
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 0u) << "the lease ends with the call";
}

TEST_F(SystemVoiceTest, TheFirstRunIsRecordedForAStopAndForgottenBeforeItIsReaped) {
  // Longer than the 20 seconds of polling below, so the child is still running when it is looked
  // up and signalled.
  sidecar_in_app_support().sleeps(30s);
  core::Result<bool> spoken = core::fail("");
  std::thread speaker([&] { spoken = speak_system_voice(settings, "A long reply", "warm"); });
  std::optional<pid_t> recorded;
  for (auto until = std::chrono::steady_clock::now() + 20s; !recorded && std::chrono::steady_clock::now() < until;) {
    recorded = *speak_pid::CELL().lock().value();
    if (!recorded) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(recorded) << "the sidecar run was never recorded";
  // run_speech adds the pid here before it fills the cell, so a pid seen in the cell is already
  // listed.
  EXPECT_EQ(running_speech().pids(), std::set<pid_t>{*recorded});
  EXPECT_EQ(ONE_TO_ONE_LEASES.load(), 1u) << "the utterance holds a lease";
  // Sent without raising GEN, so it counts as a failed run and the fallback speaks; a real stop
  // would end the call.
  core::signal_child(*recorded, SIGTERM);
  speaker.join();
  // `spoken` is written by the other thread; join() makes reading it here well ordered.
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_TRUE(*spoken) << "ended by a signal, the fallback spoke";
  EXPECT_EQ(*speak_pid::CELL().lock().value(), std::nullopt);
  EXPECT_TRUE(running_speech().pids().empty());
  EXPECT_NE(log_text().find("tts done ok=false"), std::string::npos);
}

TEST_F(SystemVoiceTest, WhereTheSidecarIsLookedFor) {
  EXPECT_EQ(sidecar_path(settings), std::nullopt);

  // Beside the running program: the link stands in for /proc/self/exe.
  const fs::path program_dir = env.root() / "app";
  fs::create_directories(program_dir);
  testsupport::spill(program_dir / "tolvekos", "");
  testsupport::FakeTool beside(program_dir, "Selvane");
  // The folder searched is that of the link's target, app, and not that of the link itself.
  fs::create_symlink(program_dir / "tolvekos", env.root() / "exe");
  settings.executable_link = env.root() / "exe";
  EXPECT_EQ(sidecar_path(settings), program_dir / "Selvane");

  sidecar_in_app_support();
  EXPECT_EQ(sidecar_path(settings), app_support / "Selvane") << "the Application Support one wins";

  // An empty or relative HOME names no folder: not the one below the working folder either.
  const auto cwd = fs::current_path();
  // From here a relative path built on "" or "." would reach the sidecar just made under Library,
  // so finding the other one shows that such a HOME is not used.
  fs::current_path(env.home());
  for (const char* home : {"", "."}) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(sidecar_path(settings), program_dir / "Selvane") << "HOME=\"" << home << "\"";
  }
  fs::current_path(cwd);

  ::unsetenv("HOME");
  // The one beside the program still exists: an unset HOME rules it out too, unlike an empty one.
  EXPECT_EQ(sidecar_path(settings), std::nullopt) << "no HOME, no sidecar at all";
}

}  // namespace
}  // namespace voice
