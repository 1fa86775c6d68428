// The agent's self-test through the real program: its questions, a hearing rendered by the
// system's speech tool and heard back by a stand-in whisper-cli, and its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::ArgPath;

class SelftestProgramTest : public testsupport::IsolatedTest {};

TEST_F(SelftestProgramTest, ASpokenAndTypedRunFromQuestionsToExit) {
  // The program alone, without the speech sidecar the build puts beside it.
  testsupport::Program program(env, {.env = {{"TOLVEKOS_SELFTEST", "Hello agent"},
                                             {"TOLVEKOS_SELFTEST_TYPED", " a | |@view:/zun "},
                                             {"TOLVEKOS_SELFTEST_HOLD", "+2"}},
                                     .program = testsupport::program_copy(env.root() / "app").string()});
  EXPECT_EQ(program.call("zun_selftest_phrase")["value"], "Hello agent");
  // The typed text is split at the bars, each piece is trimmed and the blank one dropped, which
  // leaves two messages; "+2" is read as the number 2.
  EXPECT_EQ(program.call("zun_selftest_typed")["value"], Json::parse(R"({"messages":["a","@view:/zun"],"holdSecs":2})"));
  // Its members in their declared order on the wire.
  EXPECT_NE(program.wait_line([](std::string_view line) {
    return line.find(R"("value":{"messages":["a","@view:/zun"],"holdSecs":2})") != std::string_view::npos;
  }),
            "");

  // No whisper tool yet: the failure is inside the answer.
  Json failed = program.call("zun_selftest_hear", {{"phrase", "Hello agent"}});
  ASSERT_EQ(failed["ok"], true) << failed;
  EXPECT_TRUE(failed["value"]["heard"].get<std::string>().starts_with("(stt failed: No STT engine")) << failed;

  testsupport::FakeTool cli(env.bin(), "whisper-cli");
  cli.prints(" hello agent \n").copies_file(ArgPath::after("-f"), env.root() / "heard.wav");
  // A phrase that begins like an option: if the speech tool took "-v" as one, the sentence would
  // not be spoken whole, which the size check below would catch.
  Json heard = program.call("zun_selftest_hear", {{"phrase", "-v is no option, hello agent"}});
  ASSERT_EQ(heard["ok"], true) << heard;
  EXPECT_EQ(heard["value"]["heard"], "hello agent");
  EXPECT_TRUE(heard["value"]["sttMs"].is_number_unsigned()) << heard;
  // The recorded arguments leave out the program's name: "-f" is at 0 and the audio path at 1.
  const fs::path file = cli.calls().at(0).argv.at(1);
  // The process id in the name and the user id in the folder keep runs and users apart. The name
  // ends in .aiff although the content checked below is RIFF.
  EXPECT_EQ(file.filename(), "tolvekos-selftest-" + std::to_string(program.pid()) + ".aiff");
  EXPECT_EQ(file.parent_path(), env.tmp() / ("tolvekos-" + std::to_string(::getuid())));
  const std::string audio = testsupport::slurp(env.root() / "heard.wav");
  EXPECT_TRUE(audio.starts_with("RIFF")) << "rendered by the speech tool";
  EXPECT_GT(audio.size(), 20'000u) << "a whole sentence, not the option";
  EXPECT_TRUE(fs::exists(file)) << "the hearing file is kept";

  // Sent without waiting, since this request gets no reply; finish() then collects the exit code.
  const std::int64_t exit_id = program.send("zun_selftest_exit");
  const auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  const std::string log = program.log();
  EXPECT_NE(log.find(" [zun] selftest heard=\"hello agent\" stt_ms="), std::string::npos) << log;
  EXPECT_NE(log.find(" [zun] selftest done\n"), std::string::npos) << log;
  // The comma closes the number, so a reply to request 70 is not mistaken for one to request 7.
  const std::string exit_reply = "{\"id\":" + std::to_string(exit_id) + ",";
  for (const auto& line : program.lines()) EXPECT_FALSE(line.starts_with(exit_reply)) << "the exit answers nothing";
}

// Without the self-test variables the exit request comes first on purpose: the answers after it
// show that the program did not stop. A hearing is refused with an error, where the other three
// requests give null.
TEST_F(SelftestProgramTest, ANormalRunAnswersNullAndKeepsRunning) {
  testsupport::Program program(env);
  EXPECT_EQ(program.call("zun_selftest_exit")["value"], nullptr);
  EXPECT_EQ(program.call("zun_selftest_phrase")["value"], nullptr);
  EXPECT_EQ(program.call("zun_selftest_typed")["value"], nullptr);
  const Json hear = program.call("zun_selftest_hear", {{"phrase", "hi"}});
  EXPECT_EQ(hear["ok"], false);
  EXPECT_EQ(hear["error"], "not a selftest run");
  EXPECT_EQ(program.finish().code, 0);
}

}  // namespace
