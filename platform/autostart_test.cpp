/*
 * Checks the autostart entry on a real file system inside an isolated environment: the exact bytes
 * written, the quoting of awkward paths, the refusal of paths that cannot be encoded, and the
 * lookup of folders from environment variables. Most tests pass the settings in directly; the last
 * one changes the process environment and reads the settings from it.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/env.h"
#include "tests/support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::slurp;

class AutostartTest : public testsupport::IsolatedTest {
 protected:
  fs::path entry() const { return env.home() / "config" / "autostart" / kAutostartEntryName; }
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  auto autostart = xdg_autostart({entry(), "/opt/tolvekos/bin/TolvekOS"});
  EXPECT_EQ(autostart->is_enabled(), false);

  ASSERT_TRUE(autostart->enable());
  // The whole file is compared, so an added key or a changed order fails here.
  EXPECT_EQ(slurp(entry()),
            "[Desktop Entry]\nType=Application\nName=TolvekOS\nExec=/opt/tolvekos/bin/TolvekOS\n");
  struct stat st{};
  ASSERT_EQ(::stat(entry().parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "created folders are private";
  EXPECT_EQ(autostart->is_enabled(), true);
  ASSERT_TRUE(autostart->enable()) << "enabling twice rewrites the entry";

  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable()) << "disabling what is not enabled succeeds";
}

// The expected lines show both encoding passes. One backslash in the path becomes two by quoting
// and four by the string escape; a double quote becomes backslash-quote and then two backslashes
// and a quote. The percent case stays unquoted, as only its sign is doubled, and an apostrophe
// forces quotes without being escaped itself.
TEST_F(AutostartTest, ExecQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string program;
    std::string exec;  // the Exec line as it stands in the file
  } cases[] = {
      {"/opt/Tolvek OS/TolvekOS", R"(Exec="/opt/Tolvek OS/TolvekOS")"},
      {"/opt/a$b/TolvekOS", R"(Exec="/opt/a\\$b/TolvekOS")"},
      {R"(/opt/a\b/TolvekOS)", R"(Exec="/opt/a\\\\b/TolvekOS")"},
      {R"(/opt/"q"/TolvekOS)", R"(Exec="/opt/\\"q\\"/TolvekOS")"},
      {"/opt/100%/TolvekOS", "Exec=/opt/100%%/TolvekOS"},
      {"/opt/it's/TolvekOS", R"(Exec="/opt/it's/TolvekOS")"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(xdg_autostart({entry(), c.program})->enable()) << c.program;
    // The newlines on both sides make the match cover a whole line, so a longer Exec line with the
    // expected text inside it does not pass.
    EXPECT_NE(slurp(entry()).find("\n" + c.exec + "\n"), std::string::npos) << c.program << "\n" << slurp(entry());
  }
}

TEST_F(AutostartTest, APathThatCannotBeWrittenIsRefusedAndNothingIsWritten) {
  // One path for each refusal: a control character, and a byte that cannot occur in UTF-8.
  for (std::string program : {std::string("/opt/new\nline"), std::string("/opt/\xff")}) {
    EXPECT_FALSE(xdg_autostart({entry(), program})->enable());
    EXPECT_FALSE(fs::exists(entry()));
  }
}

TEST_F(AutostartTest, SettingsComeFromTheXdgFoldersAndTheRunningProgram) {
  const fs::path xdg = env.root() / "xdg";
  struct Case {
    const char* xdg_config_home;  // nullptr: unset
    fs::path entry;
  } cases[] = {
      {xdg.c_str(), xdg / "autostart" / kAutostartEntryName},
      {nullptr, env.home() / ".config" / "autostart" / kAutostartEntryName},
      {"", env.home() / ".config" / "autostart" / kAutostartEntryName},
      {"relative/config", env.home() / ".config" / "autostart" / kAutostartEntryName},
  };
  // Unset, empty and relative values must all lead to the same folder under HOME; only the
  // absolute one is used as given.
  for (const auto& c : cases) {
    if (c.xdg_config_home)
      ::setenv("XDG_CONFIG_HOME", c.xdg_config_home, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    auto settings = AutostartSettings::from_environment();
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->entry, c.entry);
    EXPECT_EQ(settings->program, fs::read_symlink("/proc/self/exe"));
    EXPECT_TRUE(settings->program.is_absolute());
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no folder to choose, so reading the settings fails.
  EXPECT_FALSE(AutostartSettings::from_environment());
  // The factory still returns an object here, and the failure shows only when enable is called.
  EXPECT_FALSE(default_autostart()->enable());
}

}  // namespace
}  // namespace platform
