/*
 * Checks the tool runner and the snapshots against real processes and files, with a faked screen.
 * Small shell scripts or FakeTool programs stand in the environment's bin folder under the allowed
 * names, so each test controls what a tool prints and how it ends. Only the repository test runs
 * the real git. Snapshot tests go through desktop_shooter, which takes in the write to disk as
 * well.
 */
#include "site_review/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/fake_desktop.h"
#include "site_review/review_fixture.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"

namespace site_review::review {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeTool;
using testsupport::slurp;
using testsupport::spill;

class Tools : public ReviewEnv {
 protected:
  // Writing the same name again replaces the tool, which lets one test go through several
  // behaviours.
  void script(const std::string& name, const std::string& body) {
    spill(env.bin() / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(env.bin() / name, fs::perms(0755));
  }
  // For calls that must succeed. A failure is recorded and a default JSON value returned, so the
  // rest of the test still runs. The error text is evaluated only when the expectation fails.
  core::OrderedJson exec(const std::string& bin, std::vector<std::string> args, std::optional<std::string> cwd = {}) {
    auto out = sr_exec(settings, bin, args, cwd);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : core::OrderedJson();
  }
  ToolSettings settings;
};

TEST_F(Tools, OnlyTheThreeToolsByTheirBareNames) {
  // The name is compared exactly: another case, a path in front, a trailing space or an empty name
  // is refused.
  for (std::string bin : {"GH", "/usr/bin/git", "make", "", "git ", "./git"}) {
    auto out = sr_exec(settings, bin, {"--version"}, std::nullopt);
    ASSERT_FALSE(out) << bin;
    EXPECT_EQ(out.error(), kBinaryNotAllowed);
  }
  // Allowed, but on no folder of the search path.
  ::setenv("PATH", env.bin().c_str(), 1);
  // find_tool words this failure itself, so no process is started.
  auto missing = sr_exec(settings, "vercel", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "vercel: No such file or directory (os error 2)");
}

TEST_F(Tools, GitInATestRepository) {
  const fs::path repo = env.root() / "repo";
  EXPECT_EQ(exec("git", {"init", "-q", repo.string()})["code"], 0);
  auto top = exec("git", {"rev-parse", "--show-toplevel"}, repo.string());
  EXPECT_EQ(top["code"], 0);
  EXPECT_EQ(top["stdout"], repo.string() + "\n");

  // A folder that does not exist: the tool runs where we are, outside any repository.
  ASSERT_EQ(::chdir(env.root().c_str()), 0);
  // git searches upward from the folder it runs in, so the chdir keeps a repository around the
  // test's starting folder from being found.
  auto elsewhere = exec("git", {"rev-parse", "--show-toplevel"}, (env.root() / "gone").string());
  EXPECT_EQ(elsewhere["code"], 128);
  EXPECT_NE(elsewhere["stderr"].get<std::string>().find("not a git repository"), std::string::npos) << elsewhere;
}

TEST_F(Tools, ExitCodesStreamsSignalsAndTheLimit) {
  FakeTool gh(env.bin(), "gh");
  // The byte 0xff never occurs in UTF-8, so standard output comes back empty while the error
  // output, judged separately, is kept.
  gh.prints("\xff\xfe not text").prints_to_stderr("HTTP 404: Not Found\n").exits(1);
  auto out = exec("gh", {"api", "repos/x/y"});
  EXPECT_EQ(core::dump_compact(out), R"({"code":1,"stdout":"","stderr":"HTTP 404: Not Found\n"})");
  EXPECT_EQ(gh.calls().at(0).argv, (std::vector<std::string>{"api", "repos/x/y"}));

  // $$ is the shell's own process, so the script ends by a signal after its output is written.
  script("vercel", "echo before; kill -TERM $$");
  EXPECT_EQ(core::dump_compact(exec("vercel", {})), R"({"code":-1,"stdout":"before\n","stderr":""})");

  // exec turns the shell itself into sleep, so the kill leaves no child holding the output pipes
  // open.
  script("git", "echo partial; echo half >&2; exec sleep 60");
  settings.exec_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(core::dump_compact(exec("git", {"log"})), R"({"code":-9,"stdout":"partial\n","stderr":"half\n"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Tools, OutputIsHeldUpToItsLimit) {
  // Zero bytes are valid UTF-8, so the stream is not emptied and its size can be compared. Exactly
  // the limit still passes; one byte more fails the call.
  script("gh", "head -c " + std::to_string(kMaxExecOutput) + " /dev/zero");
  EXPECT_EQ(exec("gh", {})["stdout"].get_ref<const std::string&>().size(), kMaxExecOutput);

  script("gh", "head -c " + std::to_string(kMaxExecOutput + 1) + " /dev/zero");
  auto over = sr_exec(settings, "gh", {}, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "gh wrote more than 16 MiB of output and was stopped");

  // Error output past its limit is dropped, cut between characters; the tool runs to its end.
  script("git", "yes 'é' | head -c " + std::to_string(kMaxExecErrors + 4096) + " >&2; exit 2");
  // The limit of 1,048,576 bytes is 3 × 349,525 + 1, so the kept part ends in the first byte of an
  // é, which sr_exec takes off.
  auto err = exec("git", {});
  EXPECT_EQ(err["code"], 2);
  const auto& text = err["stderr"].get_ref<const std::string&>();
  EXPECT_EQ(text.size(), kMaxExecErrors - 1);  // "é\n" is 3 bytes: the last one is cut
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST_F(Tools, SnapshotsOfTwoThousandBytesOrMore) {
  auto screen = std::make_shared<platform::FakeScreenCapture>();
  settings.shooter = desktop_shooter(screen);
  const fs::path day = root() / "sessions/2026-01-05";
  // Sets what every later capture answers, until it is called again. The result is captured by
  // value because the screen keeps the function after this call returns.
  auto picture = [&](core::Result<std::string> png) {
    screen->set_picture([png](const platform::Rect&) { return png; });
  };

  EXPECT_EQ(sr_snap(settings, "2026/01/05", "a", 0, 0, 10, 10).error(), kBadDate);
  EXPECT_FALSE(fs::exists(root() / "sessions"));

  // The shooter writes these 1999 bytes and reports success; it is sr_snap that finds the file too
  // small and removes it.
  picture(std::string(1999, 'p'));
  EXPECT_EQ(sr_snap(settings, "2026-01-05", "small", -5, 10, 300, 200).error(), kNoScreenshot);
  EXPECT_FALSE(fs::exists(day / "small.png"));
  // Negative coordinates reach the capture unchanged.
  EXPECT_EQ(screen->captured().at(0), (platform::Rect{-5, 10, 300, 200}));

  picture(std::string(2000, 'p'));
  EXPECT_EQ(sr_snap(settings, "2026-01-05", "big", 0, 0, 10, 10).value(), (day / "big.png").string());
  EXPECT_EQ(slurp(day / "big.png"), std::string(2000, 'p'));
  // The shooter turns a failed capture into false, so the screen's own words do not appear in the
  // error.
  picture(core::fail("the screen went away"));
  EXPECT_EQ(sr_snap(settings, "2026-01-05", "failed", 0, 0, 10, 10).error(), kNoScreenshot);
  EXPECT_FALSE(fs::exists(day / "failed.png"));
  picture(std::string(2000, 'p'));

  // Names are cleaned into the date folder, whatever they hold.
  struct Case {
    // The explicit length 3 keeps the NUL inside the name; without it the string would end after
    // "a". The last two names both become a_b.png, so the final case also writes over an existing
    // file.
    std::string name, file;
  } names[] = {{"../x", "_x.png"}, {"/", "_.png"}, {"..", "file.png"}, {std::string("a\0b", 3), "a_b.png"},
               {"a/b", "a_b.png"}};
  for (const auto& c : names) EXPECT_EQ(sr_snap(settings, "2026-01-05", c.name, 0, 0, 1, 1).value(), (day / c.file).string());

  settings.shooter = nullptr;
  EXPECT_EQ(sr_snap(settings, "2026-01-05", "none", 0, 0, 1, 1).error(), kNoScreenshot);
}

}  // namespace
}  // namespace site_review::review
