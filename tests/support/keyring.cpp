/*
 * Lets a test run against a Secret Service keyring on a D-Bus session of its own, by running the
 * test twice. The outer process starts its own executable again under dbus-run-session, filtered
 * to the current test, and gets false. The inner one finds the marker variable, unlocks the daemon
 * and gets true, so a caller must run its body only on true.
 */
#include "tests/support/keyring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process.h"

namespace testsupport {
namespace {

constexpr const char* kInsideSession = "TOLVEKOS_KEYRING_SESSION";
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

// GIO's asynchronous proxy set-up, used inside libsecret, leaks a few bytes per item object;
// the sanitizer build would fail on them. Only those two libraries are suppressed, with full
// stacks so that the match sees them.
std::string leak_suppressions(const std::filesystem::path& folder) {
  const auto file = folder / "lsan.supp";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child reads it.
  std::ofstream(file) << "leak:libgio-2.0.so\nleak:libsecret-1.so\n";
  return "fast_unwind_on_malloc=0:suppressions=" + file.string();
}

}  // namespace

bool in_keyring_session(const IsolatedEnv& env) {
  // Checked first: without it the inner run would start yet another session, without end.
  if (std::getenv(kInsideSession)) {
    auto started = core::run_process({.program = kKeyringDaemon,
                                      .args = {"--unlock", "--components=secrets"},
                                      .stdin_data = "testpw",
                                      .timeout = std::chrono::seconds(20),
                                      .discard_output = true});
    EXPECT_TRUE(started && started->success()) << "gnome-keyring-daemon did not start";
    return started && started->success();
  }
  if (::access(kDbusRunSession, X_OK) != 0 || ::access(kKeyringDaemon, X_OK) != 0) {
    // GTEST_SKIP returns from the enclosing function without a value, which a bool function can't
    // do, so a lambda holds it.
    [] { GTEST_SKIP() << "needs the packages dbus and gnome-keyring"; }();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto run = core::run_process(
      {.program = kDbusRunSession,
       .args = {"--", std::filesystem::read_symlink("/proc/self/exe").string(),
                std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
       .env_changes = {{kInsideSession, "1"}, {"LSAN_OPTIONS", leak_suppressions(env.root())}},
       .timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(run) << (run ? "" : run.error());
  if (run) {
    EXPECT_TRUE(run->success()) << run->out << run->err;
    // A filter that matches nothing, or a skipped test, also exits with 0; only this line shows
    // that the test ran and passed.
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
  }
  return false;
}

}  // namespace testsupport
