// app_log, the front end's way into the application log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/commands.h"
#include "dispatch/router.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"

namespace app {
namespace {

class LogTest : public testsupport::IsolatedTest {
 protected:
  std::filesystem::path log_file() const { return env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"; }
  std::string log_text() const {
    std::ifstream in(log_file());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Runs app_log through the command table, as the front end would.
  shelltest::Outcome app_log(const std::string& line) {
    // Static so the command table is built once for the whole suite, and so the lambda can use the
    // router without capturing it.
    static const dispatch::Router router(command_table());
    shelltest::TestApp app([](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); });
    return app.call("app_log", {{"line", line}});
  }
};

TEST_F(LogTest, AppLogKeepsTheFirst600ScalarValues) {
  std::string accented;
  // 700 of these make 1400 bytes. The limit counts characters, so 600 of them survive as 1200
  // bytes; a limit of 600 bytes would leave only 300.
  for (int i = 0; i < 700; ++i) accented += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string line;
    std::string logged;
  } cases[] = {
      {std::string(700, 'a'), std::string(600, 'a')},
      {accented, accented.substr(0, 1200)},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Starting each case without a file puts this case's line first, so the first 29 characters of
    // the text are its own time stamp.
    std::filesystem::remove(log_file());
    auto out = app_log(c.line);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.value, true);
    const std::string text = log_text();
    const std::string expected_tail = " [ui] " + c.logged + "\n";
    // Must stop the test here: with a shorter or missing log, the unsigned subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
    // 23 characters of date and time with milliseconds, a space and a 5-character offset make the
    // 29.
    EXPECT_TRUE(std::regex_match(text.substr(0, 29), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4})")));
  }
}

TEST_F(LogTest, AnUnwritableLogDropsTheLineAndAppLogStillAnswersTrue) {
  // A file where the folder should be: nothing can be created, nothing fails.
  std::filesystem::create_directories(env.home() / "Library/Logs");
  // The temporary stream closes at the end of the statement, so the file is in place before
  // app_log runs.
  std::ofstream(env.home() / "Library/Logs/com.velmarix.tolvekos") << "in the way";
  auto out = app_log("dropped");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, true);
  EXPECT_FALSE(std::filesystem::is_directory(env.home() / "Library/Logs/com.velmarix.tolvekos"));
}

}  // namespace
}  // namespace app
