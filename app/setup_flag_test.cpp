/*
 * Exercises the setup flag, the local overrides and the full-name lookup through real files, a log
 * and fake executables, all inside an isolated home. Tests put raw bytes into one data folder,
 * call the functions under test, then read the files and the log back as text. The results carry
 * three outcomes that the cases keep apart: a value, an empty or null value for absent or
 * unreadable content, and an error.
 */
#include "app/setup_flag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/user_name.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"

namespace app {
namespace {

using core::Json;

class SetupFlagTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call reads it. Binary mode and string_view keep invalid UTF-8 exactly as given.
  void put(const char* name, std::string_view text) { std::ofstream(folder / name, std::ios::binary) << text; }
  std::string read(const char* name) const {
    std::ifstream in(folder / name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // A log that does not exist reads as "", which is how the tests recognise that nothing was
  // logged.
  std::string log_text() const {
    std::ifstream in(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // env belongs to the base class and is therefore constructed before this initialiser uses it.
  std::filesystem::path folder = env.home() / "data";
};

TEST_F(SetupFlagTest, SetGetAndClear) {
  // Without a file the call succeeds with JSON null; it is not an error.
  EXPECT_EQ(setup_flag_get(folder), nullptr);
  core::ManualClock clock(core::TimePoint(std::chrono::seconds(1'800'000'000)));
  ASSERT_EQ(setup_flag_set(folder, Json::object(), clock), true);
  auto flag = setup_flag_get(folder);
  ASSERT_TRUE(flag);
  EXPECT_EQ((*flag)["completed"], true);
  EXPECT_EQ((*flag)["state"], Json::object());
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match((*flag)["completedAt"].get<std::string>(), rfc3339)) << *flag;
  // Position 0 pins the start of the file: two-space indentation, with "completed" ahead of
  // "completedAt".
  EXPECT_EQ(read(kSetupFlagFile).find("{\n  \"completed\": true,\n  \"completedAt\": "), 0u) << read(kSetupFlagFile);
  EXPECT_FALSE(read(kSetupFlagFile).ends_with('\n'));

  // The start time falls on a whole minute, so 1.5 s later the seconds read 01 instead of 00. That
  // digit decides the text comparison below, whether or not a fraction is written.
  clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(setup_flag_set(folder, {{"location", "Oslo"}, {"assistantName", "Ada"}}, clock));
  auto second = *setup_flag_get(folder);
  EXPECT_EQ(second["state"], Json({{"assistantName", "Ada"}, {"location", "Oslo"}}));
  EXPECT_GT(second["completedAt"].get<std::string>(), (*flag)["completedAt"].get<std::string>());
  EXPECT_NE(log_text().find("[setup] completed flag written\n"), std::string::npos);

  ASSERT_EQ(setup_flag_clear(folder), true);
  EXPECT_FALSE(std::filesystem::exists(folder / kSetupFlagFile));
  ASSERT_EQ(setup_flag_clear(folder), true);  // nothing to remove: still true and logged
  EXPECT_EQ(setup_flag_get(folder), nullptr);
  const std::string log = log_text();
  // The two searches agree when the line is absent or occurs once, so the inequality proves that
  // both clears were logged.
  EXPECT_NE(log.find("[setup] flag cleared (run setup again)\n"), log.rfind("[setup] flag cleared (run setup again)\n"));
}

TEST_F(SetupFlagTest, StoredContentOfAnyKind) {
  put(kSetupFlagFile, "true");
  EXPECT_EQ(setup_flag_get(folder), Json(true));
  put(kSetupFlagFile, "{not json");
  EXPECT_EQ(setup_flag_get(folder), nullptr);
  // The byte 0xFF cannot occur in UTF-8. This is an error, whereas the malformed but valid text
  // above gives null.
  put(kSetupFlagFile, "\"\xff\"");
  auto bad = setup_flag_get(folder);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kNotUtf8);
  EXPECT_EQ(read(kSetupFlagFile), "\"\xff\"");  // left as it was
}

TEST_F(SetupFlagTest, LocalOverrides) {
  struct Case {
    const char* text;  // nullptr: no file
    Json expected;
    // True only for the JSON boolean true; the string "true" and the number 1 are returned
    // unchanged but not logged.
    bool logged;
  } cases[] = {
      {nullptr, Json::object(), false},
      {R"({"shabbatOverride":true,"x":1})", {{"shabbatOverride", true}, {"x", 1}}, true},
      {R"({"shabbatOverride":false})", {{"shabbatOverride", false}}, false},
      {R"({"shabbatOverride":"true"})", {{"shabbatOverride", "true"}}, false},
      {R"({"shabbatOverride":1})", {{"shabbatOverride", 1}}, false},
      {R"([true])", Json::array({true}), false},
      {"{broken", Json::object(), false},
      {"\xff", Json::object(), false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(folder / kLocalOverridesFile);
    // Without this, the line logged by an earlier case would still be there when a silent case
    // checks for an empty log.
    std::filesystem::remove_all(env.home() / "Library/Logs");
    if (c.text) put(kLocalOverridesFile, c.text);
    EXPECT_EQ(local_overrides_get(folder), c.expected) << (c.text ? c.text : "(none)");
    EXPECT_EQ(log_text() == "", !c.logged) << (c.text ? c.text : "(none)");
    if (c.logged) {
      EXPECT_NE(log_text().find(" [overrides] shabbatOverride=true (local-overrides.json)\n"), std::string::npos);
    }
  }
}

TEST_F(SetupFlagTest, FullNameFromTheTool) {
  testsupport::FakeTool id(env.bin(), "id");
  const FullNameTool tool{id.path().string(), {"-F"}, false};
  id.prints("  Ada Lovelace\n");
  EXPECT_EQ(system_user_full_name(tool), "Ada Lovelace");
  EXPECT_EQ(id.calls().at(0).argv, std::vector<std::string>{"-F"});
  id.prints("Ad\xff\n");
  EXPECT_EQ(system_user_full_name(tool), "Ad\xEF\xBF\xBD");
  // A non-zero exit discards the printed text and still counts as success, unlike the program
  // below that cannot be started.
  id.prints("ignored").exits(1);
  EXPECT_EQ(system_user_full_name(tool), "");
  auto missing = system_user_full_name({(env.bin() / "absent").string(), {}, false});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST_F(SetupFlagTest, FullNameFromAPasswdEntry) {
  testsupport::FakeTool getent(env.bin(), "getent");
  const FullNameTool tool{getent.path().string(), {"passwd", "1000"}, true};
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"ada:x:1000:1000:Ada Lovelace,,,:/home/ada:/bin/bash\n", "Ada Lovelace"},
      {"ada:x:1000:1000::/home/ada:/bin/sh\n", ""},
      {"ada:x:1000:1000: Ada :/home/ada:/bin/sh", "Ada"},
      {"garbage\n", ""},
  };
  for (const auto& c : cases) {
    getent.prints(c.line);
    EXPECT_EQ(system_user_full_name(tool), c.name) << c.line;
  }
  EXPECT_EQ(default_full_name_tool().program, "/usr/bin/getent");
}

}  // namespace
}  // namespace app
