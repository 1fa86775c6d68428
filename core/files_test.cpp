/*
 * Tests the file functions against the real file system, with TempDir giving a test its own folder
 * and removing it afterwards. Checks go beyond the returned status: slurp and mode_of look at the
 * target, and names_in shows that no temporary was left beside it. Umask and the working folder
 * belong to the whole process, so tests that change them put them back, and do so before an
 * assertion can end the test early. Two tests depend on the user: one runs only as root, the other
 * only without root.
 */
#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::slurp;

// The folder exists from construction until the object goes out of scope, also when an assertion
// leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvekos-files-XXXXXX").string();
    // mkdtemp replaces the six X's in place, hence the writable string. A constructor cannot use
    // ASSERT, and without a folder the test has nothing to work on, so it aborts.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away write permission, which would keep remove_all from emptying the
    // folder. Both calls take an error code, because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// umask() returns the old mask as it sets the new one, and that is kept for the destructor. Nested
// objects are destroyed in reverse order, so each puts back the mask it found.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sets files up without going through the code under test. The stream closes on return, so the
// bytes can be read by then.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, ReplaceFileCreatesAndReplaces) {
  TempDir dir;
  fs::path target = dir.path() / "state.json";
  ASSERT_TRUE(replace_file(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  // Turns on both fsync steps, of the file and of its folder, with content far longer than the
  // first.
  auto status = replace_file(target, std::string(300000, 'x'), {.sync = true});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(slurp(target), std::string(300000, 'x'));
  // Empty content is a valid replacement, and nothing of the longer old file may remain.
  ASSERT_TRUE(replace_file(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});  // no temporary left
}

TEST(Files, ReplaceFileAppliesModeOrTheCreationDefault) {
  TempDir dir;
  Umask mask(022);
  fs::path target = dir.path() / "secret";
  ASSERT_TRUE(replace_file(target, "a", {.mode = 0600}));
  EXPECT_EQ(mode_of(target), 0600u);
  // The temporary is created with 0666, so the execute bits can only have come from fchmod.
  ASSERT_TRUE(replace_file(target, "b", {.mode = 0751}));  // fchmod: the umask does not apply
  EXPECT_EQ(mode_of(target), 0751u);
  ASSERT_TRUE(replace_file(target, "c"));  // the old mode is not carried over
  // 0666 & ~022 = 0644, although the file replaced had 0751.
  EXPECT_EQ(mode_of(target), 0644u);
  // Covers the first mask for the rest of the test, leaving the full 0666.
  Umask none(0);
  ASSERT_TRUE(replace_file(target, "d"));
  EXPECT_EQ(mode_of(target), 0666u);
  EXPECT_EQ(slurp(target), "d");
}

TEST(Files, ReplaceFileGivesTheOwnerAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  TempDir dir;
  fs::path target = dir.path() / "theirs";
  // Root creates the file, so an id other than 0 shows that the owner was really changed.
  auto status = replace_file(target, "a", {.mode = 0600, .owner = std::pair<uid_t, gid_t>{65534, 65534}});
  ASSERT_TRUE(status) << status.error();
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // 07777 keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Files, ReplaceFileWithExplicitTempName) {
  TempDir dir;
  fs::path target = dir.path() / "celebration-version";
  // The temporary is created with O_EXCL, so this leftover would make the creation fail if it were
  // not removed first.
  write(dir.path() / "celebration-version.tmp", "stale leftover of a crash");
  auto status = replace_file(target, "v2", {.temp_name = "celebration-version.tmp"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(slurp(target), "v2");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"celebration-version"});

  // The first name leaves the folder, the next two are folders themselves, and the last is the
  // target.
  for (std::string bad : {"a/b", ".", "..", "celebration-version"}) {
    auto refused = replace_file(target, "v3", {.temp_name = bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().find("temporary file name"), std::string::npos) << refused.error();
  }
  // For the last name this also proves that the refusal came before the unlink, which would have
  // removed the target.
  EXPECT_EQ(slurp(target), "v2");
}

TEST(Files, WritersOfOneNamedTemporaryTakeTurns) {
  TempDir dir;
  const fs::path target = dir.path() / "outbox.json";
  std::vector<std::string> texts;
  // Six texts, 'a' to 'f', each made of one repeated letter, so a mixture of two writes or a
  // cut-off one equals none of them. The vector is filled before the threads start and does not
  // change while they use it.
  for (char c = 'a'; c < 'g'; ++c) texts.emplace_back(300'000, c);
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, torn{0};
  std::thread reader([&] {
    while (writing) {
      // The cap of 1048576 is well above 300000, so a whole text is never refused. Failed reads
      // are not counted, since the target does not exist until the first rename.
      auto seen = read_file(target, 1 << 20);
      if (seen && std::find(texts.begin(), texts.end(), *seen) == texts.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  // The lambda's reference to `text` leads to an element of `texts`, not to something that ends
  // with the loop step. Six writers with 30 rounds each make 180 replacements through one
  // temporary path.
  for (const std::string& text : texts)
    writers.emplace_back([&] {
      for (int round = 0; round < 30; ++round)
        if (!replace_file(target, text, {.temp_name = "outbox.json.tmp"})) ++failures;
    });
  for (auto& w : writers) w.join();
  // The reader loops until this is cleared, so it has to come before the join.
  writing = false;
  reader.join();
  // Without turns, one writer could remove or rename the temporary of another, whose own rename
  // would then find nothing.
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "a reader saw another write's bytes under the target's name";
  // Which text wins depends on timing; it only has to be one of them, whole.
  EXPECT_NE(std::find(texts.begin(), texts.end(), slurp(target)), texts.end());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"outbox.json"});
}

TEST(Files, ReplaceFileFailuresLeaveTargetAndNoTemporary) {
  TempDir dir;
  // The folder does not exist.
  fs::path missing = dir.path() / "no-such-folder" / "file";
  // The folder is not created on demand, so the temporary cannot be opened there and the message
  // names a path inside it.
  auto status = replace_file(missing, "x");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("cannot create temporary file"), std::string::npos) << status.error();
  EXPECT_NE(status.error().find((dir.path() / "no-such-folder").string()), std::string::npos) << status.error();
  EXPECT_NE(status.error().find("No such file or directory"), std::string::npos) << status.error();

  // The target is a folder: the rename fails and the temporary goes away.
  fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  write(folder / "inside", "kept");
  // Runs once with a random temporary name and once with a fixed one, since the two are created on
  // different branches but cleaned up by the same code.
  for (const ReplaceOptions& options : {ReplaceOptions{}, ReplaceOptions{.temp_name = "folder.tmp"}}) {
    status = replace_file(folder, "x", options);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("cannot rename"), std::string::npos) << status.error();
    EXPECT_NE(status.error().find(folder.string()), std::string::npos) << status.error();
    // rename(2) refuses to put a regular file over a folder with EISDIR.
    EXPECT_NE(status.error().find("Is a directory"), std::string::npos) << status.error();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(slurp(folder / "inside"), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
  }

  // A name without a file part.
  EXPECT_FALSE(replace_file(dir.path() / "", "x"));
}

TEST(Files, ReplaceFileDetailedCarriesTheErrorNumber) {
  TempDir dir;
  auto missing = replace_file_detailed(dir.path() / "no-such-folder" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  fs::create_directory(dir.path() / "folder");
  auto onto_folder = replace_file_detailed(dir.path() / "folder", "x");
  ASSERT_FALSE(onto_folder);
  // The number is that of the rename, not of the unlink that cleans up after it.
  EXPECT_EQ(onto_folder.error().os_error, EISDIR);
  EXPECT_NE(onto_folder.error().message.find("cannot rename"), std::string::npos);
  // Joining "" adds a trailing slash, so the path has no file name. It is refused before any
  // system call, hence 0.
  EXPECT_EQ(replace_file_detailed(dir.path() / "", "x").error().os_error, 0);
  EXPECT_TRUE(replace_file_detailed(dir.path() / "file", "x"));
}

TEST(Files, ReplaceFileInReadOnlyFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  fs::path target = dir.path() / "file";
  write(target, "old");
  // Creating and renaming need write permission on the folder, not on the file, so this blocks the
  // replacement although the file itself stays writable.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto status = replace_file(target, "new");
  // Given back before the assertions, one of which may end the test.
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("Permission denied"), std::string::npos) << status.error();
  EXPECT_EQ(slurp(target), "old");
}

TEST(Files, ReplaceFileWithRelativeTarget) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // A bare name has an empty parent path, so this covers the step that puts "." in its place.
  auto status = replace_file("plain", "here");
  fs::current_path(old);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(slurp(dir.path() / "plain"), "here");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain"});
}

TEST(Files, ReadFileWithinAndBeyondTheLimit) {
  TempDir dir;
  fs::path p = dir.path() / "f";
  write(p, "0123456789");
  // A cap equal to the size is enough; the one of 9 below is one byte short.
  auto r = read_file(p, 10);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "0123456789");
  r = read_file(p, 1000000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "0123456789");

  r = read_file(p, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::too_large);
  EXPECT_NE(r.error().message.find(p.string()), std::string::npos) << r.error().message;

  write(dir.path() / "empty", "");
  // A cap of 0 still accepts an empty file: one byte is asked for and none comes.
  r = read_file(dir.path() / "empty", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(Files, ReadFileWithoutSizeIsStillCapped) {
  // /proc files report size 0; the cap holds all the same.
  auto r = read_file("/proc/self/status", 10);
  // With a reported size of 0 the early size check cannot catch this, so the refusal comes from
  // counting the bytes read.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::too_large);
  r = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->find("Name:"), std::string::npos);
}

TEST(Files, ReadFileErrors) {
  TempDir dir;
  auto r = read_file(dir.path() / "missing", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::not_found);
  EXPECT_NE(r.error().message.find((dir.path() / "missing").string()), std::string::npos);
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;

  EXPECT_EQ(r.error().os_error, ENOENT);

  // A folder can be opened for reading, so this error is raised by the check after fstat and not
  // by the open.
  r = read_file(dir.path(), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::io);
  EXPECT_EQ(r.error().os_error, EISDIR);
  EXPECT_NE(r.error().message.find("Is a directory"), std::string::npos) << r.error().message;

  write(dir.path() / "big", "12345");
  r = read_file(dir.path() / "big", 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::too_large);
  EXPECT_EQ(r.error().os_error, EFBIG);

  write(dir.path() / "file", "x");
  // The path leads through a regular file, which gives ENOTDIR: an io error, although nothing
  // exists at that path.
  r = read_file(dir.path() / "file" / "below", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadErrorKind::io);

  // read_tail shares the opening step with read_file and has to sort its errors the same way.
  auto t = read_tail(dir.path() / "missing", 100);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ReadErrorKind::not_found);
  t = read_tail(dir.path(), 100);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ReadErrorKind::io);
}

TEST(Files, ReadTail) {
  TempDir dir;
  fs::path p = dir.path() / "log";
  write(p, "0123456789");
  auto r = read_tail(p, 4);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "6789");
  // A cap equal to the size starts at offset 0; a larger one, as below, does too.
  r = read_tail(p, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "0123456789");
  r = read_tail(p, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "0123456789");
  r = read_tail(p, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  std::string big;
  // The repeating alphabet makes a start that is off by one byte show up as different text.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  write(p, big);
  // 100001 bytes are more than one 65536-byte chunk, so the tail is joined from at least two
  // reads, starting at offset 99999.
  r = read_tail(p, 100001);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big.substr(big.size() - 100001));
}

TEST(Files, ReadTailOfAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data;
  // Nobody reads while this is written, so the data has to fit in the pipe's buffer, 65536 bytes
  // by default on Linux; a larger write would block for good.
  for (int i = 0; i < 50000; ++i) data += static_cast<char>('0' + i % 10);
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  // The write end is closed by now, or the reader would wait for more instead of seeing the end.
  // The pipe is opened again through /proc because read_tail takes a path, and its fds[0] has to
  // stay open until then.
  auto r = read_tail("/proc/self/fd/" + std::to_string(fds[0]), 7);
  ::close(fds[0]);
  ASSERT_TRUE(r) << r.error().message;
  // A pipe has no size to seek by, so everything is read and the last seven bytes, "3456789", are
  // kept.
  EXPECT_EQ(*r, data.substr(data.size() - 7));
}

TEST(Files, CreateDirsAppliesModeAndKeepsExisting) {
  TempDir dir;
  // A mask of 0 lets the folders show exactly the mode that was passed in.
  Umask mask(0);
  fs::create_directory(dir.path() / "a");
  ::chmod((dir.path() / "a").c_str(), 0755);
  auto status = create_dirs(dir.path() / "a" / "b" / "c", 0700);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(mode_of(dir.path() / "a"), 0755u);  // existing folder untouched
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "c"), 0700u);

  // The call asks for 0777, yet the folder has to keep its 0700.
  ASSERT_TRUE(create_dirs(dir.path() / "a" / "b" / "c", 0777));  // all there: nothing to do
  EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "c"), 0700u);

  // Joining "" leaves an empty last component, which has to be skipped and not taken for one more
  // folder.
  ASSERT_TRUE(create_dirs(dir.path() / "x" / "y" / "", 0750));  // trailing slash
  EXPECT_EQ(mode_of(dir.path() / "x"), 0750u);
  EXPECT_EQ(mode_of(dir.path() / "x" / "y"), 0750u);

  // The umask applies as for mkdir.
  Umask some(027);
  ASSERT_TRUE(create_dirs(dir.path() / "m", 0777));
  // 0777 & ~027 = 0750.
  EXPECT_EQ(mode_of(dir.path() / "m"), 0750u);

  // A symbolic link to a folder counts as a folder.
  fs::create_directory_symlink(dir.path() / "x", dir.path() / "link");
  // mkdir on the link fails with EEXIST, and stat then follows it to "x", so "z" is made inside
  // "x".
  ASSERT_TRUE(create_dirs(dir.path() / "link" / "z", 0700));
  EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "z"));
}

TEST(Files, CreateDirsRelativePath) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // The components are tried as "p" and then "p/q", both relative to the working folder.
  auto status = create_dirs("p/q", 0700);
  fs::current_path(old);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "p" / "q"));
}

TEST(Files, CreateDirsFileInTheWay) {
  TempDir dir;
  write(dir.path() / "file", "x");
  // The walk stops at "file", so the message names that component and never gets to "sub".
  auto status = create_dirs(dir.path() / "file" / "sub", 0700);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find((dir.path() / "file").string()), std::string::npos) << status.error();
  EXPECT_NE(status.error().find("not a folder"), std::string::npos) << status.error();

  // The same holds when the file is the last component: being there is not enough, it has to be a
  // folder.
  status = create_dirs(dir.path() / "file", 0700);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("not a folder"), std::string::npos) << status.error();

  EXPECT_FALSE(create_dirs("", 0700));
}

}  // namespace
}  // namespace core
