// Site review's capture commands through the real program, headless, in a bare home.

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/base64.h"
#include "site_review/png_fixture.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

// Calls the commands of the running program and compares the JSON answers with the files they
// leave under the isolated home. An answer carries "ok" with either "value" or "error", and a
// lookup that finds nothing is an "ok" with null. Each test starts its own Program from env and
// ends with finish(), where a nonzero exit code fails the test and shows the error output. The job
// test writes its workspace settings and runner before it starts the program.
class SiteReviewProgram : public testsupport::IsolatedTest {};

TEST_F(SiteReviewProgram, CaptureFilesRoundTrip) {
  testsupport::Program program(env);
  const fs::path root = env.home() / "Projects/site-review/sessions";
  EXPECT_EQ(program.call("sr_sessions_root")["value"], root.string());

  // The column goes in the top byte and the row in the next, so no two pixels are alike: (3, 5)
  // gives 0x030500ff.
  const std::string png = site_review::testing::make_png(16, 16, [](auto x, auto y) { return (x << 24) | (y << 16) | 0xffu; });
  const std::string url = "data:image/png;base64," + core::base64_encode(png);
  // "b64" takes the whole data URL, prefix included, yet only the decoded bytes reach the file.
  Json written = program.call("sr_write_png", {{"date", "2026-01-05"}, {"name", "a1"}, {"b64", url}});
  ASSERT_EQ(written["ok"], true) << written;
  const std::string path = written["value"];
  EXPECT_EQ(path, (root / "2026-01-05/a1.png").string());
  EXPECT_EQ(testsupport::slurp(path), png);

  EXPECT_EQ(program.call("sr_read_image", {{"path", path}})["value"], url);
  // Trashing takes the file name with its extension, where writing took the bare "a1". The file is
  // renamed inside its day's folder, so its bytes stay readable below.
  EXPECT_EQ(program.call("sr_trash_image", {{"date", "2026-01-05"}, {"name", "a1.png"}})["value"], true);
  EXPECT_EQ(program.call("sr_read_image", {{"path", path}})["value"], nullptr);
  EXPECT_EQ(testsupport::slurp(root / "2026-01-05/deleted-a1.png"), png);
  EXPECT_EQ(program.call("sr_read_image", {{"path", "/etc/passwd"}})["value"], nullptr);

  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

TEST_F(SiteReviewProgram, NoWhisperAndNoScreenHere) {
  testsupport::Program program(env);
  EXPECT_EQ(program.call("sr_whisper_info"), Json({{"id", 1}, {"ok", true}, {"value", nullptr}}));
  // "AAAA" is well-formed base64, so the refusal is about whisper and not about the argument.
  EXPECT_EQ(program.call("sr_transcribe", {{"b64", "AAAA"}})["error"], "No local whisper found. Use Dictation (fn fn).");
  EXPECT_EQ(program.call("sr_screen_ok")["value"], false);
  EXPECT_EQ(program.call("sr_screen_ask")["value"], false);
  // A complete set of arguments, so that only the screen permission stops the first call. The two
  // calls after it change one thing each.
  const Json capture = {{"date", "2026-01-05"}, {"name", "shot"}, {"mode", "screen"},
                        {"rect", {10, 20, 300, 400}}, {"url", "https://example.com/"}, {"w", 300}, {"h", 400}};
  EXPECT_EQ(program.call("sr_capture", capture)["error"], "screen-permission");
  Json three = capture;
  three["rect"] = {10, 20, 300};
  // The error is no longer "screen-permission": a malformed rect is refused before the permission
  // matters.
  EXPECT_EQ(program.call("sr_capture", three)["error"],
            "invalid args `rect` for command `sr_capture`: invalid length 3, expected struct Rect with 4 elements");
  EXPECT_EQ(program.call("sr_capture", capture, {.webview = "browser-pane"})["error"],
            "Custom command IPC is only available to the main webview");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

TEST_F(SiteReviewProgram, ReviewRootLineupAndAJob) {
  const fs::path root = env.root() / "reviews", project = env.root() / "project";
  fs::create_directories(project);
  // One line on each stream and a status of 2 let the last poll tell chunk, stderr and code apart.
  testsupport::spill(env.bin() / "runner", "#!/bin/sh\necho '{\"type\":\"result\"}'\necho done >&2\nexit 2\n");
  fs::permissions(env.bin() / "runner", fs::perms(0755));
  const fs::path data = env.home() / "Library/Application Support/com.velmarix.tolvekos";
  fs::create_directories(data);
  testsupport::spill(data / "workspace-pack.json",
                     core::dump_compact(Json{{"legacy", {{"reviewRoot", root.string()}, {"reviewRunner", "runner"}}}}));
  testsupport::Program program(env);

  EXPECT_EQ(program.call("sr_items_write", {{"date", "2026-01-05"}, {"text", "{\"id\":1}\n"}})["value"], true);
  EXPECT_EQ(program.call("sr_items_read", {{"date", "2026-01-05"}})["value"], "{\"id\":1}\n");
  EXPECT_EQ(program.call("sr_items_dates")["value"], Json({"2026-01-05"}));
  EXPECT_EQ(testsupport::slurp(root / "sessions/2026-01-05/items.jsonl"), "{\"id\":1}\n");

  // An expected time of 0 fits a lineup that does not exist yet. The same 0 is a conflict one call
  // later, because the file is there by then.
  Json first = program.call("sr_lineup_write", {{"text", "[{\"site\":\"a\"}]\n"}, {"expectedMtimeMs", 0}});
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(program.call("sr_lineup_write", {{"text", "[]"}, {"expectedMtimeMs", 0}})["error"], "conflict");
  Json lineup = program.call("sr_lineup_read")["value"];
  EXPECT_EQ(lineup["text"], "[{\"site\":\"a\"}]\n");
  EXPECT_EQ(lineup["mtime_ms"], first["value"]);
  EXPECT_EQ(lineup["path"], (root / "lineup.json").string());

  Json started = program.call("sr_job_start", {{"id", "item-1"}, {"folder", project.string()}, {"prompt", "review"}});
  ASSERT_EQ(started["ok"], true) << started;
  Json poll;
  std::string chunk;
  for (int i = 0; i < 2000; ++i) {
    // The offset stays 0, so each answer starts at the beginning of the output and the last one is
    // complete by itself.
    poll = program.call("sr_job_poll", {{"id", "item-1"}, {"offset", 0}, {"pid", started["value"]}})["value"];
    if (poll["done"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(poll["done"], true);
  EXPECT_EQ(poll["chunk"], "{\"type\":\"result\"}\n");
  EXPECT_EQ(poll["code"], 2);
  EXPECT_EQ(poll["stderr"], "done\n");
  EXPECT_EQ(program.call("sr_job_cleanup", {{"id", "item-1"}})["value"], true);
  EXPECT_FALSE(fs::exists(root / "sessions/.jobs/qv-item-1.out"));
  EXPECT_EQ(program.call("sr_job_poll", {{"id", "../x"}, {"offset", 0}})["error"], "bad job id");

  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
