#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/scratch.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace applog {
namespace {

namespace fs = std::filesystem;

class LogTest : public testsupport::IsolatedTest {};

TEST_F(LogTest, FirstLineCreatesTheFolderAndHasTheStampedShape) {
  const core::ManualClock clock(core::TimePoint(std::chrono::milliseconds(1'766'000'000'123)));
  setenv("TZ", "UTC", 1);
  tzset();
  app_log_line("[app] two\nlines", clock);
  EXPECT_EQ(testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"),
            "2025-12-17 19:33:20.123 +0000 [app] two\nlines\n");
  EXPECT_EQ(log_file(), env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
}

constexpr uid_t kNobody = 65534;

// Logs once for each HOME that names no folder of ours, in a child process running as `uid`
// inside `cwd`, with TMPDIR `tmp`; answers its exit status.
int log_without_home(uid_t uid, const fs::path& tmp, const fs::path& cwd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(90);
    if (::chdir(cwd.c_str()) != 0) ::_exit(91);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const char* homes[] = {nullptr, "", "relative", "/home/\xff"};
    for (const char* home : homes) {
      if (home) ::setenv("HOME", home, 1);
      else ::unsetenv("HOME");
      app_log_line("[app] no home");
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Without a usable HOME the log goes to the user's own private folder, never to the working
// folder nor into a folder that another user made beforehand under the name the user's would
// have in a shared temporary folder.
TEST_F(LogTest, WithoutAUsableHomeTheLogStaysInTheUsersPrivateFolder) {
  std::vector<uid_t> users = {::geteuid()};
  if (::geteuid() == 0) users.push_back(kNobody);
  fs::permissions(env.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const uid_t uid : users) {
    SCOPED_TRACE("uid " + std::to_string(uid));
    const fs::path shared = env.root() / ("shared-" + std::to_string(uid));
    const fs::path cwd = env.root() / ("cwd-" + std::to_string(uid));
    for (const auto& folder : {shared, cwd}) {
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 01777);
    }
    // The other user got there first.
    const fs::path planted = shared / ("tolvekos-" + std::to_string(uid));
    fs::create_directory(planted);
    ::chmod(planted.c_str(), 0777);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(planted.c_str(), uid == 0 ? kNobody : 0, 0), 0);
    }

    ASSERT_EQ(log_without_home(uid, shared, cwd), 0);

    EXPECT_TRUE(fs::is_empty(cwd));
    EXPECT_TRUE(fs::is_empty(planted));
    std::vector<fs::path> own;
    for (const auto& entry : fs::directory_iterator(shared))
      if (entry.path() != planted) own.push_back(entry.path());
    ASSERT_EQ(own.size(), 1u);
    struct stat st{};
    ASSERT_EQ(::lstat(own[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto lines = testsupport::split_lines(
        testsupport::slurp(own[0] / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"));
    ASSERT_EQ(lines.size(), 5u);  // four lines and the last line feed
    EXPECT_TRUE(lines[3].ends_with(" [app] no home"));
  }
}

TEST_F(LogTest, TheFolderFollowsHome) {
  // Lines follow HOME from one call to the next.
  for (const char* name : {"first", "second", "first"}) {
    ::setenv("HOME", (env.root() / name).c_str(), 1);
    app_log_line(std::string("[app] in ") + name);
  }
  const auto log_of = [&](const char* name) {
    return testsupport::slurp(env.root() / name / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
  };
  EXPECT_EQ(testsupport::split_lines(log_of("first")).size(), 3u);
  EXPECT_NE(log_of("second").find("[app] in second\n"), std::string::npos);

  ::setenv("HOME", "/home/ada", 1);
  EXPECT_EQ(log_dir(), fs::path("/home/ada/Library/Logs/com.velmarix.tolvekos"));
  ::unsetenv("HOME");
  EXPECT_EQ(log_dir(), core::scratch_dir().value() / "Library/Logs/com.velmarix.tolvekos");
  // No private folder to be had: no log file at all.
  ::setenv("TMPDIR", (env.root() / "missing").c_str(), 1);
  EXPECT_EQ(log_dir(), std::nullopt);
  app_log_line("[app] dropped");
}

}  // namespace
}  // namespace applog
