/*
 * Drives the self-test functions through the real flag, environment variables and log file. The
 * flag and the variables belong to the whole process, so the fixture clears them around the tests,
 * and a test arms the mode with selftest() before it expects an answer other than null. Log lines
 * are searched from the "[zun]" tag on, which leaves what stands before it unchecked. The exit
 * runs in a child process.
 */
#include "zun_core/selftest.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <sstream>

#include "tests/support/env.h"

namespace zun_core {
namespace {

class SelftestTest : public testsupport::IsolatedTest {
 protected:
  // The flag is never cleared by the program; each test here starts outside self-test mode.
  void SetUp() override { SELFTEST.store(false); }
  void TearDown() override {
    SELFTEST.store(false);
    for (const char* name : {"TOLVEKOS_SELFTEST", "TOLVEKOS_SELFTEST_TYPED", "TOLVEKOS_SELFTEST_HOLD"})
      ::unsetenv(name);
  }

  // A log file that cannot be opened reads as an empty string, so a test then fails at its search
  // for the line.
  std::string log_text() const {
    std::ifstream in(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

TEST_F(SelftestTest, ArmingSetsTheFlagAndLogsThePhraseQuoted) {
  EXPECT_FALSE(SELFTEST.load());
  // The quotes, the backslash and the line feed must each come out escaped, which keeps the entry
  // on one log line.
  selftest("say \"hi\"\\\nnow");
  EXPECT_TRUE(SELFTEST.load());
  EXPECT_NE(log_text().find(" [zun] selftest armed phrase=\"say \\\"hi\\\"\\\\\\nnow\"\n"), std::string::npos)
      << log_text();
}

TEST_F(SelftestTest, AnEmptyPhraseIsQuotedToo) {
  selftest("");
  EXPECT_NE(log_text().find(" [zun] selftest armed phrase=\"\"\n"), std::string::npos) << log_text();
}

// Both variables are set on purpose, so null can come only from the flag; the last check is
// reached only because selftest_exit returned.
TEST_F(SelftestTest, OutsideSelftestModeEveryQuestionIsNull) {
  ::setenv("TOLVEKOS_SELFTEST", "hello", 1);
  ::setenv("TOLVEKOS_SELFTEST_TYPED", "a|b", 1);
  EXPECT_TRUE(selftest_phrase().is_null());
  EXPECT_TRUE(selftest_typed().is_null());
  EXPECT_TRUE(selftest_exit().is_null());
}

TEST_F(SelftestTest, ThePhraseIsReadWhenAsked) {
  selftest("typed");
  EXPECT_TRUE(selftest_phrase().is_null()) << "armed by the typed variable alone";
  ::setenv("TOLVEKOS_SELFTEST", "", 1);
  // A variable that is set but empty is an empty string, not null.
  EXPECT_EQ(selftest_phrase(), "");
  ::setenv("TOLVEKOS_SELFTEST", "Hello there", 1);
  EXPECT_EQ(selftest_phrase(), "Hello there");
  ::setenv("TOLVEKOS_SELFTEST", "bad \xff", 1);
  EXPECT_TRUE(selftest_phrase().is_null()) << "not valid UTF-8: unset";
}

TEST_F(SelftestTest, TheTypedMessagesAndTheHold) {
  selftest("typed");
  EXPECT_TRUE(selftest_typed().is_null());
  struct Case {
    const char* typed;
    std::optional<const char*> hold;
    const char* expected;
  };
  // In the first case "@hold:3" is passed on as a message while the hold comes from its own
  // variable. 18446744073709551615 is the largest 64-bit value; one more overflows and gives 0.
  const std::vector<Case> cases = {
      {"  hi there | |@view:/needs||  @hold:3 |@cmdk  ", "+5",
       R"({"messages":["hi there","@view:/needs","@hold:3","@cmdk"],"holdSecs":5})"},
      {"one", std::nullopt, R"({"messages":["one"],"holdSecs":0})"},
      {"|||", "12", R"({"messages":[],"holdSecs":12})"},
      {"a", "-1", R"({"messages":["a"],"holdSecs":0})"},
      {"a", "5s", R"({"messages":["a"],"holdSecs":0})"},
      {"a", "", R"({"messages":["a"],"holdSecs":0})"},
      {"a", "+", R"({"messages":["a"],"holdSecs":0})"},
      {"a", "18446744073709551615", R"({"messages":["a"],"holdSecs":18446744073709551615})"},
      {"a", "18446744073709551616", R"({"messages":["a"],"holdSecs":0})"},
      {"a", " 3", R"({"messages":["a"],"holdSecs":0})"},
  };
  for (const auto& c : cases) {
    ::setenv("TOLVEKOS_SELFTEST_TYPED", c.typed, 1);
    // The variable outlives a round of the loop, so a case without a hold has to remove the one
    // before it.
    if (c.hold)
      ::setenv("TOLVEKOS_SELFTEST_HOLD", *c.hold, 1);
    else
      ::unsetenv("TOLVEKOS_SELFTEST_HOLD");
    // Comparing the dumped text also checks the order of the members.
    EXPECT_EQ(selftest_typed().dump(), c.expected) << c.typed << " hold " << c.hold.value_or("unset");
  }
}

TEST_F(SelftestTest, ExitLogsAndEndsTheProcessWithZero) {
  selftest("x");
  // EXPECT_EXIT makes the call in a child process, so the test itself goes on and can read the
  // line the child left in the log.
  EXPECT_EXIT(selftest_exit(), ::testing::ExitedWithCode(0), "");
  EXPECT_NE(log_text().find(" [zun] selftest done\n"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace zun_core
