/*
 * Checks how outside voice tools are found, started and read back. The reader cases hand
 * ready-made ListenOutput values to both listen readers and start no child. The other tests place
 * fake tools in the isolated environment, call the real functions and compare the arguments and
 * environment the fakes recorded. Within a test the steps build on one another: the recorder and
 * whisper tests begin with no tool on PATH and add the preferred one last, because once it is
 * there the other is no longer chosen.
 */
#include "voice/sidecar.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "core/process.h"
#include "voice/speech_in_fixture.h"
#include "voice/system_voices.h"
#include "voice/transcribe.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using testsupport::ArgPath;
using testsupport::FakeTool;

TEST(ListenReaders, TheSidecarsRepliesAsJsonAndAsText) {
  struct Case {
    const char* what;
    ListenOutput reply;
    // Null in the long-error case, whose expected detail is built from long_err instead.
    const char* json;                // what the turn's reader makes of it
    // Nothing means no usable listen; an empty string means status 0 without any words, as when
    // "text" is the number 7.
    std::optional<std::string> text;  // and the one-shot reader
  };
  const std::string long_err(400, 'e');
  // The readers part on the exit status and on odd last lines: status 2 with an object is a reply
  // for one and nothing for the other, while {"ok":true} followed by 42 is a failure as JSON but
  // comes back whole as text.
  const std::vector<Case> cases = {
      {"progress lines, then the object",
       {{0, {}}, "loading\nlistening...\n{\"ok\":true,\"text\":\"hello\"}\n", ""},
       R"({"ok":true,"text":"hello"})", "hello"},
      {"CRLF line ends, and a failure with status 0",
       {{0, {}}, "loading\r\n{\"ok\":false,\"error\":\"mic-permission\"}\r\n", ""},
       R"({"error":"mic-permission","ok":false})", std::nullopt},
      {"ok without a text", {{0, {}}, "{\"ok\":true,\"text\":7}", ""}, R"({"ok":true,"text":7})", ""},
      {"an object without ok", {{0, {}}, "{\"text\":\"hi\"}", ""}, R"({"text":"hi"})", "{\"text\":\"hi\"}"},
      {"plain text with status 0", {{0, {}}, "  hello there \n", ""},
       R"({"detail":"Selvane exit Some(0): ","error":"sidecar","ok":false})", "hello there"},
      {"plain text with status 1", {{1, {}}, "oops", "no permission\n"},
       R"({"detail":"Selvane exit Some(1): no permission\n","error":"sidecar","ok":false})", std::nullopt},
      {"ended by a signal", {{{}, SIGKILL}, "", "killed"},
       R"({"detail":"Selvane exit None: killed","error":"sidecar","ok":false})", std::nullopt},
      {"null", {{0, {}}, "null\n", ""}, "{}", "null"},
      {"a number as the last line", {{0, {}}, "{\"ok\":true}\n42", ""},
       R"({"detail":"Selvane exit Some(0): ","error":"sidecar","ok":false})", "{\"ok\":true}\n42"},
      {"an array as the last line", {{3, {}}, "[1,2]", ""},
       R"({"detail":"Selvane exit Some(3): ","error":"sidecar","ok":false})", std::nullopt},
      {"nothing at all", {{0, {}}, "", ""},
       R"({"detail":"Selvane exit Some(0): ","error":"sidecar","ok":false})", ""},
      {"an object after a failing status", {{2, {}}, "{\"ok\":false,\"error\":\"no-input-device\"}", ""},
       R"({"error":"no-input-device","ok":false})", std::nullopt},
      {"a long error output is cut at 300 characters", {{1, {}}, "x", long_err},
       nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const core::Json got = read_listen_json(c.reply);
    // Both sides are compared as parsed values, so a literal may list its keys in another order
    // than the reply did.
    if (c.json)
      EXPECT_EQ(got, core::Json::parse(c.json)) << c.what;
    else
      EXPECT_EQ(got.at("detail"), "Selvane exit Some(1): " + long_err.substr(0, 300)) << c.what;
    EXPECT_EQ(read_listen_text(c.reply), c.text) << c.what;
  }
  // Invalid UTF-8 in the error output is replaced, never passed on.
  EXPECT_EQ(read_listen_json({{1, {}}, "", "bad \xff"}).at("detail"), "Selvane exit Some(1): bad \xEF\xBF\xBD");
}

class SidecarTest : public SpeechInTest {};

// The two calls without the name run after the two with it, so a name left in this process's own
// environment would show up in them.
TEST_F(SidecarTest, OnlyListenAndTranscribeAreToldTheAgentsName) {
  fs::create_directories(env.home() / "Library/Application Support/com.velmarix.tolvekos");
  testsupport::spill(env.home() / "Library/Application Support/com.velmarix.tolvekos/workspace-pack.json",
                     R"({"agent":{"name":"Nova"}})");
  ::unsetenv("AGENT_DISPLAY_NAME");
  // One double answers all four subcommands. The {} is there for `voices`, which gives nothing
  // unless its output is JSON.
  FakeTool& tool = sidecar();
  tool.records_env({"AGENT_DISPLAY_NAME"}).prints("{}");
  const fs::path selvane = *sidecar_path(settings);

  ASSERT_TRUE(sidecar_listen(selvane, 5));
  ASSERT_TRUE(sidecar_transcribe(selvane, "/tmp/x.wav"));
  ASSERT_TRUE(sidecar_voices(selvane));
  // Exit status 0 from the sidecar ends the call here, so the fallback voice is never looked up.
  ASSERT_TRUE(speak_system_voice(settings, "hi", "warm"));

  const auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"listen", "5"}));
  EXPECT_EQ(calls[0].env.at("AGENT_DISPLAY_NAME"), "Nova");
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"transcribe", "/tmp/x.wav"}));
  EXPECT_EQ(calls[1].env.at("AGENT_DISPLAY_NAME"), "Nova");
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"voices"}));
  EXPECT_EQ(calls[2].env.at("AGENT_DISPLAY_NAME"), std::nullopt);
  EXPECT_EQ(calls[3].argv, (std::vector<std::string>{"speak", "--voice", "warm", "hi"}));
  EXPECT_EQ(calls[3].env.at("AGENT_DISPLAY_NAME"), std::nullopt);
}

TEST_F(SidecarTest, WhichFindsToolsOnThePathAndNothingElse) {
  only_test_tools();
  FakeTool rec(env.bin(), "rec");
  EXPECT_EQ(which("rec"), rec.path().string());
  EXPECT_EQ(which("ffmpeg"), std::nullopt);
  ::setenv("PATH", "/nonexistent", 1);
  // The tool is still on disk; a PATH changed between calls counts at once.
  EXPECT_EQ(which("rec"), std::nullopt);
}

TEST_F(SidecarTest, TheRecorderIsRecAloneWhenItIsThere) {
  only_test_tools();
  EXPECT_EQ(record(settings, 3, env.tmp() / "w.wav").error(), kNoCaptureTool);

  FakeTool ffmpeg(env.bin(), "ffmpeg");
  ASSERT_TRUE(record(settings, 3, env.tmp() / "w.wav"));
  ASSERT_EQ(ffmpeg.calls().size(), 1u);
  EXPECT_EQ(ffmpeg.calls()[0].argv, (std::vector<std::string>{"-y", "-f", "pulse", "-wallclock", "0", "-i", "default", "-t", "3",
                                                               (env.tmp() / "w.wav").string()}));

  FakeTool rec(env.bin(), "rec");
  // A recorder that is found but fails gives the same error as none at all.
  rec.exits(1);
  EXPECT_EQ(record(settings, 7, env.tmp() / "w.wav").error(), kNoCaptureTool);
  ASSERT_EQ(rec.calls().size(), 1u);
  EXPECT_EQ(rec.calls()[0].argv,
            (std::vector<std::string>{"-q", (env.tmp() / "w.wav").string(), "trim", "0", "7"}));
  EXPECT_EQ(ffmpeg.calls().size(), 1u) << "ffmpeg is not tried after rec";
}

TEST_F(SidecarTest, TheWhisperToolsAndWhatTheyLeave) {
  only_test_tools();
  EXPECT_EQ(whisper_transcribe("/tmp/a.wav").error(), kNoSttEngine);

  // The `whisper` tool writes <stem>.txt into the folder it is given; that file stays.
  FakeTool whisper(env.bin(), "whisper");
  // The file is never created: the doubles only receive its path, and its stem decides the name of
  // the text file.
  const std::string input = (env.tmp() / "tolvekos-listen-123.wav").string();
  EXPECT_EQ(whisper_transcribe(input).error(), "No such file or directory (os error 2)") << "it left no text";
  // The loop tests `next` before setting it, so `out` takes the argument after --output_dir and
  // not the flag itself. `${stem%.*}` then cuts tolvekos-listen-123.wav down to the stem of the
  // text file.
  whisper.runs_shell(R"(for a; do [ -n "$next" ] && out=$a && next=; [ "$a" = --output_dir ] && next=1; done
                        stem=$(basename "$1"); printf '  from whisper \n' > "$out/${stem%.*}.txt")");
  EXPECT_EQ(whisper_transcribe(input), "from whisper");
  const fs::path folder = scratch() / "tolvekos-whisper";
  EXPECT_EQ(whisper.calls().at(0).argv,
            (std::vector<std::string>{input, "--model", "base.en", "--language", "en", "--output_format", "txt",
                                      "--fp16", "False", "--verbose", "False", "--output_dir", folder.string()}));
  EXPECT_EQ(testsupport::slurp(folder / "tolvekos-listen-123.txt"), "  from whisper \n");

  // The last 200 characters of its error output.
  whisper.runs_shell("").exits(1).prints_to_stderr(std::string(150, 'a') + std::string(100, 'b'));
  // 150 + 100 characters less the first 50 leave 100 of each letter.
  EXPECT_EQ(whisper_transcribe(input).error(), "whisper failed: " + std::string(100, 'a') + std::string(100, 'b'));

  // whisper.cpp is preferred, and its whole error output is reported.
  FakeTool cli(env.bin(), "whisper-cli");
  // `whisper` is still on PATH and still exits 1, so this text can come only from whisper-cli.
  cli.prints(" heard it \n");
  EXPECT_EQ(whisper_transcribe(input), "heard it");
  EXPECT_EQ(cli.calls().at(0).argv, (std::vector<std::string>{"-f", input, "-nt"}));
  const std::string long_err(5000, 'x');
  cli.exits(2).prints_to_stderr(long_err);
  EXPECT_EQ(whisper_transcribe(input).error(), "whisper failed: " + long_err);
}

}  // namespace
}  // namespace voice
