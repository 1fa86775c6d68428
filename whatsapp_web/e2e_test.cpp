// The real program, headless: its start-up with and without a usable settings file, the
// commands' argument reading, the hold across a restart, and disconnects with and without a
// view. Its child views load nothing; what their pages are asked to run comes out as lines.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "whatsapp_web/settings.h"
#include "whatsapp_web/view.h"

namespace whatsapp_web {
namespace {

namespace fs = std::filesystem;

// Gives each test an isolated home and the path of the settings file in it, so that a test can
// plant the file before a start or read it after an exit.
class WhatsappProgramTest : public testsupport::IsolatedTest {
 protected:
  fs::path file = env.home() / "Library" / "Application Support" / "com.velmarix.tolvekos" /
                  "whatsapp-web-native.json";
};

using core::Json;
using testsupport::Program;

// Folds a reply into one string, so a table can compare success and failure alike: "ok", the error
// text, or "no reply" when there is neither.
std::string error_of(const Json& reply) {
  return reply.value("ok", false) ? "ok" : reply.value("error", std::string("no reply"));
}

// The line that says the view was asked to run `script` in the bridge's world.
std::string evaluated(const std::string& script) {
  // The key order and the compact form matter, because the tests compare the whole line as text.
  return core::dump_compact(
      core::OrderedJson{{"webview", "whatsapp-web"}, {"evaluated", script}, {"world", "TolvekWhatsAppMetadata"}});
}

// The arguments run previews, hold, revision: (false, true, 1) gives
// "window.__tolvekWhatsAppSettings?.(false, true, 1);".
std::string settings_line(bool previews, bool hold, int revision) {
  return evaluated("window.__tolvekWhatsAppSettings?.(" + std::string(previews ? "true" : "false") + ", " +
                   (hold ? "true" : "false") + ", " + std::to_string(revision) + ");");
}

bool has_status(const std::vector<core::Json>& events) {
  for (const auto& event : events)
    if (event["event"] == "whatsapp-status") return true;
  return false;
}

TEST_F(WhatsappProgramTest, FirstStartCreatesTheFileAndASecondKeepsIt) {
  {
    // The block ends the first run before its file is read and before a second program starts on
    // the same home.
    testsupport::Program program(env);
    EXPECT_EQ(program.wait_event("whatsapp-status")["event"], "whatsapp-status");
    EXPECT_EQ(program.finish().code, 0);
  }
  std::string first = testsupport::slurp(file);
  auto settings = parse_settings(first);
  ASSERT_TRUE(settings) << first;
  EXPECT_FALSE(store_id_all_zero(*settings));
  EXPECT_FALSE(settings->previews_enabled || settings->ever_linked || settings->restore_session ||
               settings->shabbat_hold);
  // Readable and writable by the owner alone.
  EXPECT_EQ(testsupport::mode_of(file), 0600u);

  testsupport::Program second(env);
  EXPECT_EQ(second.finish().code, 0);
  // Byte for byte the same, so the store id is kept too; a new id would point at another store and
  // lose the login.
  EXPECT_EQ(testsupport::slurp(file), first);
}

TEST_F(WhatsappProgramTest, AnInvalidFileIsLeftAloneAndNoStatusIsSent) {
  fs::create_directories(file.parent_path());
  // Looks like a normal settings file but for `theme`, a member that the program's own files do
  // not have.
  const std::string invalid =
      "{\"storeId\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"previewsEnabled\":false,\"theme\":1}";
  std::ofstream(file, std::ios::binary) << invalid;

  testsupport::Program program(env);
  // Shows that the program still starts and answers commands with such a file.
  EXPECT_EQ(program.call("plugin:app|version")["ok"], true);
  // A status task would have emitted by now: it sends its first status as it starts.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(program.finish().code, 0);
  // Looked at after the program has ended, so an event sent late would be found as well.
  EXPECT_FALSE(has_status(program.events()));
  EXPECT_EQ(testsupport::slurp(file), invalid);
}

TEST_F(WhatsappProgramTest, ArgumentsAndBoundsAreReadAsTheCommandsSay) {
  Program program(env);
  const std::string invalid = "Invalid WhatsApp bounds";
  const std::string args = "invalid args `bounds` for command `whatsapp_web_open`: ";
  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  // The rows share one program and run in order: the first needs that no view exists, the third
  // opens one, and the later layout with "visible" false relies on it. Numbers of the right shape
  // but out of range get the command's own short message; a wrong shape is refused while the
  // arguments are read, and that message names the argument and the command.
  const Case cases[] = {
      {"whatsapp_web_layout", {{"bounds", {0, 0, 1, 1}}, {"visible", true}}, "Open WhatsApp first"},
      {"whatsapp_web_layout", {{"bounds", {0, 0, 0, 1}}, {"visible", true}}, invalid},
      {"whatsapp_web_open", {{"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}, "ok"},
      {"whatsapp_web_open", {{"bounds", {0, 0, 0.5, 1}}}, invalid},
      {"whatsapp_web_open", {{"bounds", {0, 0, 1, 20000.5}}}, invalid},
      {"whatsapp_web_open", {{"bounds", {-1, 0, 1, 1}}}, invalid},
      {"whatsapp_web_open", {{"bounds", {0, 20000.5, 1, 1}}}, invalid},
      {"whatsapp_web_open", {{"bounds", {20000, 20000, 20000, 20000}}}, "ok"},
      {"whatsapp_web_open", {{"bounds", nullptr}}, "ok"},
      {"whatsapp_web_open", {{"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"z", 0}}}},
       args + "unknown field `z`, expected one of `x`, `y`, `width`, `height`"},
      {"whatsapp_web_open", {{"bounds", {{"x", 0}, {"y", 0}, {"width", 1}}}}, args + "missing field `height`"},
      {"whatsapp_web_open", {{"bounds", {1, 2, 3}}}, args + "invalid length 3, expected a tuple of size 4"},
      {"whatsapp_web_open", {{"bounds", {"0", 0, 1, 1}}}, args + "invalid type: string \"0\", expected f64"},
      {"whatsapp_web_layout", {{"bounds", {10, 20, 300, 400}}},
       "invalid args `visible` for command `whatsapp_web_layout`: command whatsapp_web_layout missing required key "
       "visible"},
      {"whatsapp_web_layout", {{"bounds", {10, 20, 300, 400}}, {"visible", false}}, "ok"},
      {"whatsapp_web_set_previews", Json::object(),
       "invalid args `enabled` for command `whatsapp_web_set_previews`: command whatsapp_web_set_previews missing "
       "required key enabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(program.call(c.command, c.args)), c.want) << c.command << " " << c.args;
  // WhatsApp Web got its settings once, when it loaded.
  program.wait_line([](std::string_view line) { return line == settings_line(false, false, 0); });

  // Both answers stay empty although a view is open by now.
  EXPECT_EQ(program.call("whatsapp_web_inbox")["value"], Json({{"chats", Json::array()}, {"limited", true}}));
  EXPECT_EQ(program.call("whatsapp_web_messages")["value"], Json::array());
  const Json status = program.call("whatsapp_web_status")["value"];
  EXPECT_EQ(status["displayLabel"], "Needs QR scan");
  EXPECT_EQ(status["profile"], "whatsapp-web-profile");
  // The same command that just worked is refused when it comes from the child view, so a page
  // loaded there cannot drive the application.
  EXPECT_EQ(error_of(program.call("whatsapp_web_status", Json::object(), {.webview = "whatsapp-web"})),
            "Custom command IPC is only available to the main webview");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

TEST_F(WhatsappProgramTest, TheHoldPausesTheViewAndOutlivesARestart) {
  {
    Program program(env);
    ASSERT_EQ(error_of(program.call("whatsapp_web_open")), "ok");
    EXPECT_EQ(program.call("whatsapp_web_set_shabbat_hold", {{"hold", true}})["value"], true);
    // Revision 1 stands for the first settings change of this run; the page was told as part of
    // the command.
    program.wait_line([](std::string_view line) { return line == settings_line(false, true, 1); });
    // Link is refused as well because it goes through the same code as open.
    for (const char* refused : {"whatsapp_web_open", "whatsapp_web_link", "whatsapp_web_reload"})
      EXPECT_EQ(error_of(program.call(refused)), "WhatsApp Web is paused for Shabbat") << refused;
    // A layout is accepted during the hold, even one that asks for a visible view; the reply
    // reports the hold instead of an error.
    const Json laid_out = program.call("whatsapp_web_layout", {{"bounds", {0, 0, 10, 10}}, {"visible", true}});
    EXPECT_EQ(laid_out["value"]["shabbatHold"], true) << laid_out;
    // Disconnecting and previews stay possible.
    ASSERT_EQ(error_of(program.call("whatsapp_web_set_previews", {{"enabled", true}})), "ok");
    // The hold is still true here: changing one setting starts from the current ones and leaves
    // the others alone.
    program.wait_line([](std::string_view line) { return line == settings_line(true, true, 2); });
    auto exit = program.finish();
    EXPECT_EQ(exit.code, 0) << exit.err;
  }
  auto saved = parse_settings(testsupport::slurp(file));
  ASSERT_TRUE(saved);
  // The restore flag comes from having opened the view; neither of the two setting commands
  // touches it.
  EXPECT_TRUE(saved->shabbat_hold && saved->previews_enabled && saved->restore_session);

  // The next start restores the view, hidden, and the hold still holds.
  Program program(env);
  EXPECT_EQ(program.wait_event("whatsapp-status")["payload"]["shabbatHold"], true);
  // The values come from the file but the revision is 0 again, since it counts changes within one
  // run and is not saved.
  program.wait_line([](std::string_view line) { return line == settings_line(true, true, 0); });
  // The restored view still limits where its page may go: another host is refused, while an https
  // address on web.whatsapp.com is let through.
  EXPECT_EQ(program.page("whatsapp-web", {{"navigate", "https://evil.example/"}})["value"], Json({{"made", false}}));
  EXPECT_EQ(program.page("whatsapp-web", {{"navigate", "https://web.whatsapp.com/x"}})["value"], Json({{"made", true}}));
  // A view exists after the restore, yet open is refused: the hold is tested before anything is
  // done with the view.
  EXPECT_EQ(error_of(program.call("whatsapp_web_open")), "WhatsApp Web is paused for Shabbat");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

TEST_F(WhatsappProgramTest, ADisconnectEmptiesTheStoreAndClearsTheFlagsWithOrWithoutAView) {
  fs::create_directories(file.parent_path());
  const std::string ids = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  // The last two flags are left out, which the program accepts; the file it writes back names all
  // of them.
  testsupport::spill(file, "{\"storeId\":" + ids + ",\"previewsEnabled\":true,\"everLinked\":true}");
  // The folder name is the store id as a UUID, each number as two hex digits: 10 becomes 0a and 16
  // becomes 10, in groups of 4, 2, 2, 2 and 6 bytes.
  const fs::path store = file.parent_path() / "webkit-stores" / "01020304-0506-0708-090a-0b0c0d0e0f10";

  Program program(env);
  // The file does not ask for a restore, so no view exists; the unloading is skipped, and the
  // store and the flags are still dealt with.
  const Json first = program.call("whatsapp_web_disconnect");
  EXPECT_EQ(first["value"]["displayLabel"], "Needs QR scan") << first;
  // Only the link and restore flags are reset. The id and the previews choice stay as planted.
  const std::string cleared = "{\"storeId\":" + ids +
                              ",\"previewsEnabled\":true,\"everLinked\":false,\"restoreSession\":false,"
                              "\"shabbatHold\":false}";
  EXPECT_EQ(testsupport::slurp(file), cleared);

  // With a view: what a windowed run left in the store goes, the folders stay, the view closes.
  ASSERT_EQ(error_of(program.call("whatsapp_web_open")), "ok");
  // Opening the view made these folders, each open to the owner alone.
  for (const auto& folder : {file.parent_path() / "webkit-stores", store, store / "data", store / "cache"})
    EXPECT_EQ(testsupport::mode_of(folder), 0700u) << folder;
  // Stands for a saved login. With the folder below, the clearing has to remove both a plain file
  // and a directory.
  testsupport::spill(store / "data" / "cookies.sqlite", "a session");
  fs::create_directories(store / "cache" / "WebKitCache");
  ASSERT_EQ(error_of(program.call("whatsapp_web_disconnect")), "ok");
  // Also shows that the folder itself is still there, as the check cannot succeed on a missing
  // one.
  EXPECT_TRUE(fs::is_empty(store / "data"));
  EXPECT_TRUE(fs::is_empty(store / "cache"));
  // Opening the view had turned the restore flag on, so an equal file means that this disconnect
  // reset it.
  EXPECT_EQ(testsupport::slurp(file), cleared);
  // The view is closed, not just hidden: its label no longer names anything.
  EXPECT_EQ(program.page("whatsapp-web", {{"title", "x"}})["error"], "invalid request: \"page\" names no child web view");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
}  // namespace whatsapp_web
