/*
 * Runs the helper commands around captures on real files under the test's own home folder. The
 * fixture puts a recording hook where the file manager would be, so tests see which path the
 * command resolved as well as its true or false. The dialog is a fake program whose output and
 * exit status the test sets, and the screen permission is a small in-memory object. No sessions
 * root exists at the start; a test that needs one makes the day folder first.
 */
#include "site_review/capture_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"

namespace site_review::capture {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeTool;
using testsupport::slurp;
using testsupport::spill;

// Asking grants: the assignment in the request sets `allowed` and returns it, so a later preflight
// on the same object answers true.
class Permission final : public platform::ScreenPermissions {
 public:
  bool accessibility_trusted() override { return false; }
  bool screen_capture_allowed() override { return allowed; }
  bool request_screen_capture() override {
    ++requests;
    return allowed = true;
  }
  bool allowed = false;
  int requests = 0;
};

class CaptureFiles : public testsupport::IsolatedTest {
 protected:
  // The hook records the path before it fails, so an empty `revealed` proves the command refused
  // before it got that far.
  CaptureFiles() {
    settings.reveal = [this](const fs::path& path) -> core::Status {
      revealed.push_back(path);
      if (reveal_fails) return core::fail("no file manager");
      return {};
    };
  }

  fs::path root() const { return env.home() / "Projects/site-review/sessions"; }
  fs::path day() const { return root() / "2026-01-05"; }

  Settings settings;
  std::vector<fs::path> revealed;
  bool reveal_fails = false;
};

TEST_F(CaptureFiles, SessionsRootIsNamedEvenWhenMissing) {
  EXPECT_EQ(sr_sessions_root(), root().string());
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(CaptureFiles, ReadImageOnlyInsideTheRoot) {
  // This runs before the folders are made: without a root there is nothing to resolve against, and
  // the answer is null.
  EXPECT_EQ(sr_read_image((day() / "a1.png").string()), nullptr);  // no root yet
  fs::create_directories(day());
  spill(day() / "a1.png", "\x89PNG picture");
  // The limit is inclusive: one byte over is refused below, while exactly kMaxCaptureBytes is
  // read.
  spill(day() / "big.png", std::string(kMaxCaptureBytes + 1, 'x'));
  spill(day() / "limit.png", std::string(kMaxCaptureBytes, 'x'));
  spill(env.tmp() / "outside.png", "secret");
  // The link's own path lies inside the root but its target doesn't, so a check on the unresolved
  // text would let it through.
  fs::create_symlink(env.tmp() / "outside.png", day() / "link-out.png");
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that didn't rule
  // it out would hang this test.
  ASSERT_EQ(::mkfifo((day() / "fifo.png").c_str(), 0600), 0);

  // These bytes are no real picture: the command encodes what the file holds without decoding it.
  EXPECT_EQ(sr_read_image((day() / "a1.png").string()),
            "data:image/png;base64," + core::base64_encode("\x89PNG picture"));
  EXPECT_TRUE(sr_read_image((day() / "limit.png").string()).is_string());
  for (const fs::path& refused : {day() / "big.png", day() / "missing.png", env.tmp() / "outside.png",
                                  day() / "link-out.png", day() / "fifo.png", day()})
    EXPECT_EQ(sr_read_image(refused.string()), nullptr) << refused;
}

TEST_F(CaptureFiles, RevealShowsTheResolvedPathInsideTheRoot) {
  fs::create_directories(day());
  spill(day() / "a1.png", "x");
  spill(env.tmp() / "outside.png", "x");
  fs::create_symlink(env.tmp() / "outside.png", day() / "link-out.png");

  EXPECT_TRUE(sr_reveal(settings, (day() / "a1.png").string()));
  EXPECT_TRUE(sr_reveal(settings, root().string()));
  // Relative paths resolve against the working folder, so from the day folder
  // "../2026-01-05/./a1.png" comes out as the plain path of a1.png.
  ASSERT_EQ(::chdir(day().c_str()), 0);
  EXPECT_TRUE(sr_reveal(settings, "../2026-01-05/./a1.png"));
  EXPECT_EQ(revealed, (std::vector<fs::path>{day() / "a1.png", root(), day() / "a1.png"}));

  revealed.clear();
  EXPECT_FALSE(sr_reveal(settings, (env.tmp() / "outside.png").string()));
  EXPECT_FALSE(sr_reveal(settings, (day() / "link-out.png").string()));
  EXPECT_FALSE(sr_reveal(settings, (day() / "missing.png").string()));
  EXPECT_TRUE(revealed.empty());
  reveal_fails = true;
  EXPECT_FALSE(sr_reveal(settings, (day() / "a1.png").string()));
}

TEST_F(CaptureFiles, TrashImageRenamesWithinTheDayFolder) {
  fs::create_directories(day());
  spill(day() / "a1.png", "capture");
  // The target name is already taken; the rename replaces it, so "older" gives way to "capture".
  spill(day() / "deleted-a1.png", "older");
  spill(day() / "deleted-b.png", "kept");

  EXPECT_TRUE(sr_trash_image("2026-01-05", "a1.png"));
  EXPECT_FALSE(fs::exists(day() / "a1.png"));
  EXPECT_EQ(slurp(day() / "deleted-a1.png"), "capture");
  // A name that already starts with "deleted-" is refused rather than prefixed twice, and "..."
  // has nothing left once its dots are stripped.
  struct Case {
    std::string date, name;
  } refused[] = {{"2026-01-05", "deleted-b.png"}, {"2026-01-05", "missing.png"}, {"2026-01-05", "..."},
                 {"2026/01/05", "a1.png"}};
  for (const auto& c : refused) EXPECT_FALSE(sr_trash_image(c.date, c.name)) << c.date << " " << c.name;
  EXPECT_EQ(slurp(day() / "deleted-b.png"), "kept");
  // A valid date makes its folder even when nothing is renamed.
  EXPECT_FALSE(sr_trash_image("2026-01-06", "x.png"));
  EXPECT_TRUE(fs::is_directory(root() / "2026-01-06"));
}

TEST_F(CaptureFiles, ChooseFolderThroughTheDialog) {
  FakeTool dialog(env.bin(), "zenity");
  settings.folder_dialog = dialog.path();
  fs::create_directories(env.home() / "projects/site");
  spill(env.home() / "notes.txt", "x");
  const std::vector<std::string> base = {"--file-selection", "--directory", "--title", kFolderPrompt};

  // Both trailing slashes and the newline have to go before the path is compared.
  dialog.prints((env.home() / "projects/site").string() + "//\n");
  EXPECT_EQ(sr_choose_folder(settings, (env.home() / "projects").string()), (env.home() / "projects/site").string());
  // Spaces at the front are trimmed, but those inside the path and the quotes are part of the name
  // and stay.
  dialog.prints("  /srv/a b \"quoted\"\n");
  EXPECT_EQ(sr_choose_folder(settings, (env.home() / "notes.txt").string()), "/srv/a b \"quoted\"");
  EXPECT_EQ(sr_choose_folder(settings, (env.home() / "nowhere").string()), "/srv/a b \"quoted\"");
  EXPECT_EQ(sr_choose_folder(settings, std::nullopt), "/srv/a b \"quoted\"");
  auto calls = dialog.calls();
  ASSERT_EQ(calls.size(), 4u);
  auto with_start = base;
  // The slash after the start folder makes the dialog open in it instead of selecting it in its
  // parent. The other three calls give a file, a missing path or nothing, and run without
  // --filename.
  with_start.insert(with_start.end(), {"--filename", (env.home() / "projects").string() + "/"});
  EXPECT_EQ(calls[0].argv, with_start);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(calls[i].argv, base) << i;

  dialog.prints("/\n");  // the disk's root: nothing left after the slashes
  EXPECT_EQ(sr_choose_folder(settings, std::nullopt), nullptr);
  // The exit status outweighs the output: a path was printed, yet status 1 gives null.
  dialog.prints("/home/x\n").exits(1);  // cancelled
  EXPECT_EQ(sr_choose_folder(settings, std::nullopt), nullptr);
  settings.folder_dialog = (env.root() / "no-zenity").string();
  EXPECT_EQ(sr_choose_folder(settings, std::nullopt), nullptr);
}

TEST_F(CaptureFiles, ScreenPermissionFollowsThePlatform) {
  auto permission = std::make_shared<Permission>();
  // Settings and test share one object, so the request made through the command shows in the
  // counter.
  settings.permissions = permission;
  EXPECT_FALSE(sr_screen_ok(settings));
  EXPECT_TRUE(sr_screen_ask(settings));
  EXPECT_TRUE(sr_screen_ok(settings));
  EXPECT_EQ(permission->requests, 1);
  // Here no prompt exists: asking answers what the preflight says.
  Settings platform = with_defaults({});
  EXPECT_EQ(sr_screen_ask(platform), sr_screen_ok(platform));
}

}  // namespace
}  // namespace site_review::capture
