#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/env.h"
#include "tests/support/files.h"

namespace applog {
namespace {

class LogTest : public testsupport::IsolatedTest {};

TEST_F(LogTest, FirstLineCreatesTheFolderAndHasTheStampedShape) {
  const core::ManualClock clock(core::TimePoint(std::chrono::milliseconds(1'766'000'000'123)));
  setenv("TZ", "UTC", 1);
  tzset();
  app_log_line("[app] two\nlines", clock);
  EXPECT_EQ(testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"),
            "2025-12-17 19:33:20.123 +0000 [app] two\nlines\n");
}

TEST_F(LogTest, HomeFallbacks) {
  unsetenv("HOME");
  EXPECT_EQ(log_dir(), "/tmp/Library/Logs/com.velmarix.tolvekos");
  setenv("HOME", "", 1);
  EXPECT_EQ(log_dir(), "Library/Logs/com.velmarix.tolvekos");
  setenv("HOME", "/home/\xff", 1);
  EXPECT_EQ(log_dir(), "/tmp/Library/Logs/com.velmarix.tolvekos");
}

}  // namespace
}  // namespace applog
