/*
 * Checks the listings end to end: files with chosen sizes and modification times are laid out
 * under env.home(), and applications are handed in through a fake launcher. The file tests share a
 * helper that pins each timestamp, so the expected order does not depend on when the test runs.
 * Names outside ASCII, or not valid UTF-8, are written as raw bytes.
 */
#include "os/listings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/testing/fakes.h"
#include "tests/support/env.h"

namespace os {
namespace {

namespace fs = std::filesystem;

class Listings : public testsupport::IsolatedTest {
 protected:
  // A file of `size` bytes whose modification time is `seconds` (and `nanos`) after the epoch.
  fs::path file(const fs::path& path, std::int64_t seconds, long nanos = 0, std::size_t size = 1) {
    // An ofstream creates no folders and would fail silently here, so the parents come first.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(size, 'x');
    // The first entry is the access time, left as it is; only the modification time is set.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    return path;
  }
};

TEST_F(Listings, FilesDirIsMadeOnAFreshAccount) {
  // Asserting the absence first proves that the call itself makes the folder, with its missing
  // parents.
  ASSERT_FALSE(fs::exists(env.home() / "Library"));
  const std::string dir = os_files_dir();
  EXPECT_EQ(dir, (env.home() / "Library/Application Support/com.velmarix.tolvekos/files").string());
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(AppsList, SortedByLowerCaseNameEachNameOnceFromTheEarliestEntry) {
  platform::FakeLauncher launcher;
  launcher.set_applications({
      {"zeta.desktop", "zeta", "/home/u/.local/share/applications/zeta.desktop", ""},
      {"foo.desktop", "Foo", "/home/u/.local/share/applications/foo.desktop", ""},
      {"alpha.desktop", "Alpha", "/usr/share/applications/alpha.desktop", ""},
      {"foo2.desktop", "Foo", "/usr/share/applications/foo2.desktop", ""},
      {"beta.desktop", "beta", "/usr/share/applications/beta.desktop", ""},
      {"foo-lower.desktop", "foo", "/usr/share/applications/foo-lower.desktop", ""},
      {"emile.desktop", "\xc3\x89mile", "/usr/share/applications/emile.desktop", ""},
  });
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& app : os_apps_list(launcher)) got.emplace_back(app.name, app.path);
  // "Foo" comes twice and the entry under the home, listed first, wins. "Foo" and "foo" share a
  // lower-cased key, so the stable sort keeps their input order.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Alpha", "/usr/share/applications/alpha.desktop"},
                     {"beta", "/usr/share/applications/beta.desktop"},
                     {"Foo", "/home/u/.local/share/applications/foo.desktop"},
                     {"foo", "/usr/share/applications/foo-lower.desktop"},  // another name: kept
                     {"zeta", "/home/u/.local/share/applications/zeta.desktop"},
                     {"\xc3\x89mile", "/usr/share/applications/emile.desktop"},  // "é" sorts after ASCII bytes
                 }));
  EXPECT_EQ(core::dump_compact(to_json(AppEntry{"A", "/p"})), R"({"name":"A","path":"/p"})");
}

TEST_F(Listings, RecentFilesAreTheFortyNewest) {
  // f0 to f44 get rising times, so f44 leads, f5 is the fortieth and f0 to f4 drop out.
  for (int i = 0; i < 45; ++i) file(env.home() / "Downloads" / ("f" + std::to_string(i)), 1'700'000'000 + i);
  const auto files = os_recent_files(env.home());
  ASSERT_EQ(files.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(files[static_cast<std::size_t>(i)].name, "f" + std::to_string(44 - i));
}

TEST_F(Listings, RecentFilesSkipWhatIsNoPlainFileAndKeepFolderOrderOnTies) {
  const fs::path home = env.home();
  // Made before down.bin with the same time, so only the folder order can put it second.
  file(home / "Documents/doc.txt", 1'000, 0, 3);
  file(home / "Downloads/down.bin", 1'000, 0, 7);
  // 2,000 s and 123,999,999 ns must give 2000123 ms: the fraction is cut, not rounded up.
  file(home / "Desktop/desk.png", 2'000, 123'999'999, 5);
  file(home / "Desktop/old.txt", -86'400);  // before the epoch
  // Newer than the files that belong in the list, so it would come first if it were let in.
  file(home / "Desktop/.hidden", 9'000);
  fs::create_directories(home / "Desktop/folder");
  fs::create_symlink(home / "Documents/doc.txt", home / "Desktop/link.txt");
  file(home / "Downloads/bad\xff.txt", 500);
  file(home / "Library/elsewhere.txt", 9'000);

  const auto files = os_recent_files(home);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"desk.png", "down.bin", "doc.txt", "bad\xef\xbf\xbd.txt", "old.txt"}));
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(core::dump_compact(to_json(files[0])),
            R"({"name":"desk.png","path":")" + (home / "Desktop/desk.png").string() +
                R"(","size":5,"mtime_ms":2000123,"folder":"Desktop"})");
  EXPECT_EQ(files[1].folder, "Downloads");
  EXPECT_EQ(files[3].path, (home / "Downloads/bad\xef\xbf\xbd.txt").string());
  EXPECT_EQ(files[4].mtime_ms, 0u);

  // Without the home the three folders are missing too, which gives an empty list and no error.
  fs::remove_all(home);
  EXPECT_TRUE(os_recent_files(home).empty());
}

}  // namespace
}  // namespace os
