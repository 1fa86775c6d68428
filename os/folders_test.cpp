/*
 * Checks the name cleaner against a table of inputs, and the folder functions against a temporary
 * home. The folder tests compare paths built from env.home() with what the functions return, then
 * look at the disk to see what was really created. HOME is process-wide state, so the test that
 * changes it sets it back at its end.
 */
#include "os/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/env.h"

namespace os {
namespace {

namespace fs = std::filesystem;

TEST(SafeName, Cases) {
  struct Case {
    std::string in, out;
  };
  // Where an input holds a zero byte the string is built with its length, 3 for "a\0b", because a
  // plain literal would end at the zero.
  const std::vector<Case> cases = {
      {"report 2024/Q1.pdf", "report 2024_Q1.pdf"},
      {"  ..env  ", "env"},
      {"...", "file"},
      {"", "file"},
      {".", "file"},
      {" . ", "file"},
      {".  x", "  x"},          // no second trim after the dots
      {". a", " a"},
      {"a\tb", "a_b"},
      {"ünïcödé 名前.txt", "ünïcödé 名前.txt"},
      {"x²ⅻ٣-_.", "x²ⅻ٣-_."},  // No, Nl, Nd
      {"../../etc/x", "_.._etc_x"},
      {"a:b\\c*d?e", "a_b_c_d_e"},
      {"smile😀.png", "smile_.png"},
      {"nb\u00a0sp", "nb_sp"},  // a non-ASCII space
      {"\u3000wide\u3000", "_wide_"},
      {std::string("a\0b", 3), "a_b"},
      {"bad\xC0\xAFutf8\xF0\x9F\x98", "bad__utf8_"},  // each maximal ill-formed subpart is one character
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

class Folders : public testsupport::IsolatedTest {};

TEST_F(Folders, DataAndFilesFoldersAreMadeUnderHome) {
  const fs::path files = files_dir();
  EXPECT_EQ(files, env.home() / "Library/Application Support/com.velmarix.tolvekos/files");
  EXPECT_TRUE(fs::is_directory(files));
  EXPECT_EQ(app_dir(), files.parent_path());
  EXPECT_EQ(files_dir(), files);  // an existing folder is no error
}

// A regular file named Library blocks the first folder below home, so no deeper one can be
// created, yet the path comes back unchanged.
TEST_F(Folders, AFolderThatCannotBeMadeStillGivesItsPath) {
  const fs::path blocker = env.home() / "Library";
  { std::ofstream(blocker) << "a file where a folder should be"; }
  EXPECT_EQ(files_dir(), env.home() / "Library/Application Support/com.velmarix.tolvekos/files");
  EXPECT_FALSE(fs::exists(env.home() / "Library/Application Support"));
}

TEST_F(Folders, HomeFallsBackToTheAccountsHomeNeverTmp) {
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, since getpwuid returns storage that a later call may overwrite.
  const fs::path account = entry->pw_dir;
  ASSERT_NE(account, "/tmp");

  ::unsetenv("HOME");
  EXPECT_EQ(home(), account);
  ::setenv("HOME", "/home/\xff\xfe", 1);  // not UTF-8
  EXPECT_EQ(home(), account);
  ::setenv("HOME", "", 1);  // set but empty stays empty
  EXPECT_EQ(home(), fs::path());
  ::setenv("HOME", env.home().c_str(), 1);
  EXPECT_EQ(home(), env.home());
}

}  // namespace
}  // namespace os
