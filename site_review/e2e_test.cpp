// Site review's capture commands through the real program, headless, in a bare home.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/random.h"
#include "site_review/png_fixture.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using core::Json;

class SiteReviewProgram : public testsupport::IsolatedTest {};

TEST_F(SiteReviewProgram, CaptureFilesRoundTrip) {
  testsupport::Program program(env);
  const fs::path root = env.home() / "Projects/site-review/sessions";
  EXPECT_EQ(program.call("sr_sessions_root")["value"], root.string());

  const std::string png = site_review::testing::make_png(16, 16, [](auto x, auto y) { return (x << 24) | (y << 16) | 0xffu; });
  const std::string url = "data:image/png;base64," + core::base64_encode(png);
  Json written = program.call("sr_write_png", {{"date", "2026-01-05"}, {"name", "a1"}, {"b64", url}});
  ASSERT_EQ(written["ok"], true) << written;
  const std::string path = written["value"];
  EXPECT_EQ(path, (root / "2026-01-05/a1.png").string());
  EXPECT_EQ(testsupport::slurp(path), png);

  EXPECT_EQ(program.call("sr_read_image", {{"path", path}})["value"], url);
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
  EXPECT_EQ(program.call("sr_transcribe", {{"b64", "AAAA"}})["error"], "No local whisper found. Use Dictation (fn fn).");
  EXPECT_EQ(program.call("sr_screen_ok")["value"], false);
  EXPECT_EQ(program.call("sr_screen_ask")["value"], false);
  const Json capture = {{"date", "2026-01-05"}, {"name", "shot"}, {"mode", "screen"},
                        {"rect", {10, 20, 300, 400}}, {"url", "https://example.com/"}, {"w", 300}, {"h", 400}};
  EXPECT_EQ(program.call("sr_capture", capture)["error"], "screen-permission");
  Json three = capture;
  three["rect"] = {10, 20, 300};
  EXPECT_EQ(program.call("sr_capture", three)["error"],
            "invalid args `rect` for command `sr_capture`: invalid length 3, expected struct Rect with 4 elements");
  EXPECT_EQ(program.call("sr_capture", capture, {.webview = "browser-pane"})["error"],
            "Custom command IPC is only available to the main webview");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
