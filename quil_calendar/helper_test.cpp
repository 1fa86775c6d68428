// The calendar helper bridge against fake helper programs.

#include "quil_calendar/helper.h"

#include <gtest/gtest.h>

#include "quil_calendar/test_fixture.h"

namespace quil_calendar {
namespace {

using core::Json;
using testing::error_of;

class Helper : public testing::CalendarTest {};

TEST_F(Helper, MissingHelperOrResources) {
  // The fixture's settings name a resource folder, but nothing has put a helper into it.
  EXPECT_EQ(error_of(helper(Json{{"action", "calendars"}})),
            "Mac Calendar helper is not installed. Run build:native, then rebuild TolvekOS.");

  // This test program has no resources folder beside it.
  auto s = *settings();
  // Without a configured folder the lookup falls back to `shell::resource_dir()`.
  s.resources.reset();
  set_settings(s);
  EXPECT_EQ(error_of(helper(Json{{"action", "permission"}})), kNoResources);
}

TEST_F(Helper, RepliesExitStatusesAndOutput) {
  auto tool = fake_helper();
  // The second row exits with 1 and still succeeds, since only the output counts. An `error` that
  // is not a string is an ordinary reply. The last two rows are refused for a repeated key and for
  // text after the first value.
  const struct {
    std::string out;
    int exit;
    std::string outcome;  // the reply written compactly, or the failure
  } cases[] = {
      {R"({"error":"Invalid Mac calendar or date range."})", 0, "Invalid Mac calendar or date range."},
      {R"({"calendars":[],"permissionRequired":true})", 1, R"({"calendars":[],"permissionRequired":true})"},
      {" [1] \n", 0, "[1]"},
      {R"({"error":5})", 0, R"({"error":5})"},
      {"", 0, kHelperUnreadable},
      {R"({"a":1,"a":2})", 0, kHelperUnreadable},
      {"{\"ok\":true}{}", 0, kHelperUnreadable},
  };
  for (const auto& c : cases) {
    // The noise on standard error must not show up in any outcome.
    tool->prints(c.out).prints_to_stderr("noise on stderr").exits(c.exit);
    const auto got = helper(Json{{"action", "calendars"}});
    EXPECT_EQ(got ? core::dump_compact(*got) : got.error(), c.outcome) << c.out;
  }
  const auto calls = tool->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].stdin_data, R"({"action":"calendars"})");
  // The request travels by standard input alone, so the helper gets no arguments.
  EXPECT_TRUE(calls[0].argv.empty());
}

TEST_F(Helper, AHelperThatClosesItsInputEarly) {
  auto tool = fake_helper();
  tool->ignores_stdin().prints(R"({"ok":true})");
  // 1 << 20 bytes is 1 MiB, more than a pipe holds by default (64 KiB on Linux), so the write
  // cannot finish without a reader. The helper prints a valid reply all the same; the failed send
  // wins because it is checked before parsing.
  const Json big = {{"action", "save"}, {"edit", std::string(1 << 20, 'x')}};
  EXPECT_EQ(error_of(helper(big)), kSendFailed);
  EXPECT_EQ(helper(Json{{"action", "permission"}}).value(), Json({{"ok", true}})) << "the pipe buffer holds it";
}

TEST_F(Helper, UnstartableAndOversizedHelpers) {
  auto tool = fake_helper();
  // The file still exists, so the lookup succeeds and the failure comes from starting it.
  std::filesystem::permissions(tool->path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Root may run a file without execute bits only when some bit is set; none is.
  EXPECT_EQ(error_of(helper(Json{{"action", "calendars"}})), kLaunchFailed);

  const auto folder = env.root() / "resources/native/Pendrel.app/Contents/MacOS";
  // The old file has to go first: creating a symlink fails when the name is taken.
  std::filesystem::remove(folder / "Pendrel");
  // `yes` prints without end, so its output passes kMaxHelperOutput (64 << 20 bytes, 64 MiB) and
  // the run ends as an overflow.
  std::filesystem::create_symlink("/usr/bin/yes", folder / "Pendrel");
  EXPECT_EQ(error_of(helper(Json{{"action", "calendars"}})), kHelperStopped);
}

}  // namespace
}  // namespace quil_calendar
