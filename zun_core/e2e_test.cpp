// The agent's foundations through the real program, driven as the page in "main" would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "core/process.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/xvfb.h"

namespace zun_core {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Runs the real program against the fixture's isolated home, so a test can plant files before or
// between calls and inspect what the program wrote.
class AgentProgramTest : public testsupport::IsolatedTest {
 protected:
  fs::path data = env.home() / "Library/Application Support/com.velmarix.tolvekos";
  // Unwraps a successful reply. EXPECT records a failure without stopping, and a reply with no
  // value gives null, so where a test expects null it is the check on ok that catches an error
  // reply.
  static Json value(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply.value("value", Json());
  }
};

TEST_F(AgentProgramTest, SettingsSetThenGet) {
  testsupport::Program program(env);
  // All four settings come back even though the patch sets just tts; the other three are defaults.
  const Json record = {{"kokoroVoice", "af_heart"}, {"model", ""}, {"speed", 1.0}, {"tts", "apple"}};
  // The unknown key colour is dropped without an error: it reaches neither the reply nor the file.
  EXPECT_EQ(value(program.call("zun_settings_set", {{"patch", {{"tts", "apple"}, {"colour", "red"}}}})), record);
  EXPECT_EQ(value(program.call("zun_settings_get")), record);
  // Only the value that was set is stored, so defaults stay out of the file.
  EXPECT_EQ(testsupport::slurp(data / "zun/settings.json"), "{\n  \"tts\": \"apple\"\n}");
  EXPECT_EQ(program.call("zun_settings_set")["error"],
            "invalid args `patch` for command `zun_settings_set`: command zun_settings_set missing required key patch");
  EXPECT_EQ(program.finish().code, 0);
}

TEST_F(AgentProgramTest, PersonaAsThePageSeesIt) {
  fs::create_directories(data / "zun");
  testsupport::spill(data / "zun/persona.local.json", R"({"style":["brief"],"rules":["no jokes"],"name":"Ada"})");
  testsupport::Program program(env);
  // Comparison ignores key order, so the file's style, rules, name order does not matter.
  EXPECT_EQ(value(program.call("zun_persona_get")),
            Json({{"name", "Ada"}, {"rules", {"no jokes"}}, {"style", {"brief"}}}));
  // The program is still running here: the persona is read from disk on each call, and text that
  // does not parse gives a successful null, not an error.
  testsupport::spill(data / "zun/persona.local.json", "{broken");
  EXPECT_EQ(value(program.call("zun_persona_get")), nullptr);
}

TEST_F(AgentProgramTest, SyncRoundTrip) {
  testsupport::Program program(env);
  const Json paths = value(program.call("zun_sync_paths"));
  const fs::path inbox = paths["inbox"].get<std::string>();
  EXPECT_EQ(inbox, data / "sync/inbox.json");
  // Only the length is compared, so a change to the README text that alters its size must change
  // this number too.
  EXPECT_EQ(testsupport::slurp(data / "sync/README.txt").size(), 253u);
  // An explicit null means the same as leaving the key out, as the next poll does.
  EXPECT_EQ(value(program.call("zun_sync_poll", {{"lastMtimeMs", nullptr}})), nullptr) << "no inbox yet";

  testsupport::spill(inbox, R"({"schema":"tolvekos.sync.v1","seq":9,"tasks":[{"id":"t1"}],"needs":[]})");
  const Json polled = value(program.call("zun_sync_poll"));
  EXPECT_EQ(polled["data"]["tasks"][0]["id"], "t1");
  // ASSERT, because the next call sends this number back and the command takes an unsigned 64-bit
  // value.
  ASSERT_TRUE(polled["mtimeMs"].is_number_unsigned()) << polled;
  // Sending back the time just received means the inbox is unchanged, so the answer is null and
  // not the same document again.
  EXPECT_EQ(value(program.call("zun_sync_poll", {{"lastMtimeMs", polled["mtimeMs"]}})), nullptr);
  EXPECT_NE(program.log().find("[zun] sync inbox read seq=9 tasks=1 needs=0\n"), std::string::npos) << program.log();

  // The device "x" given here is replaced by the program's own name in the file checked below.
  EXPECT_EQ(value(program.call("zun_sync_write_outbox", {{"doc", {{"seq", 3}, {"device", "x"}, {"events", Json::array()}}}})),
            true);
  EXPECT_EQ(testsupport::slurp(paths["outbox"].get<std::string>()),
            "{\n  \"device\": \"tolvekos-mac\",\n  \"events\": [],\n  \"seq\": 3\n}");
  // The argument accepts any JSON, so an array gets past dispatch and the handler itself refuses
  // it.
  EXPECT_EQ(program.call("zun_sync_write_outbox", {{"doc", {1, 2}}})["error"], "Outbox must be a JSON object");
}

// No handler for grokbot: links in this HOME; a real X server holds the clipboard.
TEST_F(AgentProgramTest, HandOffWithoutTheAppLeavesTheClipboardAlone) {
  // Declared before the program, so it is destroyed after it and the display outlasts its user.
  xvfbtest::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  fs::create_directories(data);
  // With a name and a hand-off id present, the missing app is the one reason left to refuse, and
  // the name shows up in the message as "Ada’s chat".
  testsupport::spill(data / "workspace-pack.json",
                     R"({"agent":{"name":"Ada"},"legacy":{"handoffAgentId":"agent-7"}})");
  // The X server is for xclip; GTK is sent to a Wayland display that does not exist, so the
  // program cannot open a window and answers on its standard streams.
  testsupport::Program program(env, {.env = {{"DISPLAY", xvfb.display()},
                                             {"GDK_BACKEND", "wayland"},
                                             {"LSAN_OPTIONS", std::string("suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS}}});
  // The text is not blank, so it would be copied if the app check did not come first.
  const Json reply = program.call("zun_open_zun2", {{"copyText", "Please research flights"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"],
            "Grok Bot isn\u2019t installed on this Mac, so I can\u2019t open Ada\u2019s chat. Install Grok Bot, then try "
            "again.");
  auto clipboard = core::run_process({.program = "/usr/bin/xclip",
                                      .args = {"-selection", "clipboard", "-o"},
                                      .env_changes = {{"DISPLAY", xvfb.display()}},
                                      .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(clipboard) << clipboard.error();
  EXPECT_EQ(clipboard->out, "") << "nothing was copied";
  // xclip fails when nobody owns the selection; success with empty output would mean that an empty
  // text had been copied.
  EXPECT_FALSE(clipboard->success()) << "the clipboard holds nothing at all";
}

}  // namespace
}  // namespace zun_core
