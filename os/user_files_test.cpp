/*
 * Runs saving and reading back against a real folder tree under a home set for the test, and looks
 * at what is left on disk as well as at the answers. A clock set to kNow makes the time prefix of
 * a clashing name predictable. The save tests cover naming, the order of syncs and leftovers after
 * a failure; the read tests, built on the same fixture, cover which folders count, links, a FIFO
 * and the size limit.
 */
#include "os/user_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/base64.h"
#include "os/folders.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/syscall_trace.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::slurp;

constexpr std::int64_t kNow = 1'766'000'000'123;  // milliseconds

// Sorted because directory_iterator gives no fixed order. Throws when the folder does not exist,
// so a save or the test must have made it first.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UserFiles : public testsupport::IsolatedTest {
 protected:
  // The home subfolders count as they stand, so the home itself is given canonical.
  void SetUp() override { ::setenv("HOME", home.c_str(), 1); }

  core::ManualClock clock{core::TimePoint(std::chrono::milliseconds(kNow))};
  const fs::path home = fs::canonical(env.home());
  const fs::path files = home / "Library/Application Support/com.velmarix.tolvekos/files";
};

TEST_F(UserFiles, SavingTwiceKeepsBothTheSecondUnderATimePrefix) {
  auto first = os_file_save("report.pdf", core::base64_encode("one"), clock);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(core::dump_compact(to_json(*first)),
            R"({"path":")" + (files / "report.pdf").string() + R"(","name":"report.pdf","size":3})");
  // Three saves within one millisecond: each clash takes the next millisecond.
  auto second = os_file_save("report.pdf", core::base64_encode("two"), clock);
  auto third = os_file_save("report.pdf", core::base64_encode("three"), clock);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->path, (files / (std::to_string(kNow) + "-report.pdf")).string());
  EXPECT_EQ(third->path, (files / (std::to_string(kNow + 1) + "-report.pdf")).string());
  EXPECT_EQ(second->name, "report.pdf");
  EXPECT_EQ(slurp(files / "report.pdf"), "one");
  EXPECT_EQ(slurp(second->path), "two");
  EXPECT_EQ(slurp(third->path), "three");
  EXPECT_EQ(names_in(files).size(), 3u) << "no temporary left";
}

TEST_F(UserFiles, ASavedFileReachesTheDiskBeforeItsNameAndItsNameAfter) {
  auto trace = testsupport::SyscallTrace::start("fsync,fdatasync,renameat2,linkat");
  ASSERT_TRUE(trace) << trace.error();
  auto saved = os_file_save("report.pdf", core::base64_encode("data"), clock);
  // Stopped before the assertions, so a failed save does not leave the trace running.
  auto calls = trace->stop();
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(calls) << calls.error();

  std::string seen;
  for (const std::string& call : *calls) seen += call + "\n";
  auto index_of = [&](auto&& matches) {
    const auto it = std::find_if(calls->begin(), calls->end(), matches);
    return it == calls->end() ? -1 : static_cast<int>(it - calls->begin());
  };
  // The trace shows a descriptor with its path in angle brackets, which tells the temporary's
  // fsync from the folder's: the folder's path closes with the bracket where the temporary's goes
  // on with /qv-tmp-.
  const std::string temp_prefix = "<" + files.string() + "/qv-tmp-";
  const int file_synced = index_of([&](const std::string& c) {
    return c.starts_with("fsync(") && c.find(temp_prefix) != std::string::npos && c.ends_with("= 0");
  });
  // Matches renameat2 only, so the test needs a file system with RENAME_NOREPLACE; after the
  // linkat fallback it would find no successful call.
  const int named = index_of([](const std::string& c) {
    return c.starts_with("renameat2(") && c.find("\"report.pdf\"") != std::string::npos && c.ends_with("= 0");
  });
  const int folder_synced = index_of([&](const std::string& c) {
    return c.starts_with("fsync(") && c.find("<" + files.string() + ">)") != std::string::npos && c.ends_with("= 0");
  });
  // Checked first: an absent call has index -1, and with named at -1 a folder sync anywhere would
  // pass the last comparison.
  ASSERT_GE(named, 0) << seen;
  EXPECT_TRUE(file_synced >= 0 && file_synced < named) << seen;
  EXPECT_GT(folder_synced, named) << seen;
}

TEST_F(UserFiles, NamesAreCleanedAndLinksAtTheTargetAreNeverWrittenThrough) {
  // The cleaned name has no slash and no leading dot, so it stays inside the files folder. The
  // empty text decodes to no bytes and still makes a file.
  auto saved = os_file_save("../../etc/x", "", clock);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->path, (files / "_.._etc_x").string());
  EXPECT_EQ(saved->size, 0u);
  EXPECT_EQ(slurp(files / "_.._etc_x"), "");

  const fs::path outside = env.root() / "outside.txt";
  fs::create_symlink(outside, files / "dangling.txt");
  // The link's target does not exist, but the link itself takes the name. Opening that name for
  // writing with O_CREAT would have created outside.txt instead.
  saved = os_file_save("dangling.txt", core::base64_encode("data"), clock);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->path, (files / (std::to_string(kNow) + "-dangling.txt")).string());
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(files / "dangling.txt"));
}

TEST_F(UserFiles, RefusedSavesWriteNothing) {
  struct Case {
    std::string b64;
    std::string error_part;
  };
  // b25l is "one". The others lack padding (6 characters), carry a newline at offset 4, and have
  // padding before a last character.
  const std::vector<Case> cases = {
      {"b25l", ""},  // control: accepted
      {"b25lIA", "length"},
      {"b25l\nIA==", "offset"},
      {"b2=5", "offset"},
  };
  for (const auto& c : cases) {
    auto saved = os_file_save("x.txt", c.b64, clock);
    if (c.error_part.empty()) {
      EXPECT_TRUE(saved) << c.b64;
      continue;
    }
    ASSERT_FALSE(saved) << c.b64;
    EXPECT_NE(saved.error().find(c.error_part), std::string::npos) << c.b64 << ": " << saved.error();
  }
  EXPECT_EQ(names_in(files), std::vector<std::string>{"x.txt"});

  // The limit is a multiple of 3 bytes, so one more byte is four more characters.
  static_assert(kSaveLimit % 3 == 0);
  // 62914560 / 3 * 4 = 83886080 characters without padding, so "eg==", one more z, can be appended
  // and the whole is still valid base64.
  const std::string limit = core::base64_encode(std::string(kSaveLimit, 'z'));
  auto exact = os_file_save("big.bin", limit, clock);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size, kSaveLimit);
  auto over = os_file_save("bigger.bin", limit + "eg==", clock);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kTooLargeToSave);
  EXPECT_EQ(names_in(files), (std::vector<std::string>{"big.bin", "x.txt"}));
}

TEST_F(UserFiles, AWriteThatFailsHalfwayLeavesNothing) {
  // A file-size limit makes the kernel refuse the write past it, as a full disk would.
  struct sigaction ignore{}, old{};
  // SIGXFSZ would end the process by default; ignored, it lets write fail with EFBIG.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_TRUE(fs::create_directories(files));
  rlimit small = before;
  // Only the soft limit is lowered, so it can be raised again afterwards.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first write takes 1000 of the 5000 bytes and the next one fails. The limit is restored
  // before an assertion can leave the test.
  auto saved = os_file_save("half.bin", core::base64_encode(std::string(5000, 'h')), clock);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  // The temporary with its 1000 bytes was removed when the unpublished NewFile went away.
  EXPECT_TRUE(names_in(files).empty());
}

class ReadBack : public UserFiles {
 protected:
  fs::path put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    testsupport::spill(path, bytes);
    return path;
  }
};

TEST_F(ReadBack, OnlyTheFilesFolderAndThreeHomeFoldersAreRead) {
  struct Case {
    fs::path path;
    std::string answer;  // the base64 text, or the error
  };
  // Downloads2 shares only leading letters with Downloads, so the comparison must go by whole
  // components. The missing file fails while its path is resolved, before the roots are tested;
  // the Downloads folder itself lies within the roots and is refused as a folder.
  const std::vector<Case> cases = {
      {put(home / "Downloads/a.txt", "hi"), "aGk="},
      {put(home / "Desktop/sub/b.txt", "b"), "Yg=="},
      {put(home / "Documents/c.txt", ""), ""},
      {put(files / "saved.bin", "s"), "cw=="},
      {put(home / "notes.txt", "x"), kPathNotAllowed},
      {put(home / "Music/song.txt", "x"), kPathNotAllowed},
      {put(home / "Downloads2/x.txt", "x"), kPathNotAllowed},
      {home / "Downloads/missing.txt", "No such file or directory (os error 2)"},
      {home / "Downloads", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto read = os_file_read_b64(c.path.string());
    EXPECT_EQ(read ? *read : read.error(), c.answer) << c.path;
  }
}

TEST_F(ReadBack, LinksCountWhereTheyLead) {
  put(env.root() / "secret.txt", "secret");
  fs::create_directories(home / "Downloads");
  fs::create_symlink(env.root() / "secret.txt", home / "Downloads/leak.txt");
  auto refused = os_file_read_b64((home / "Downloads/leak.txt").string());
  EXPECT_EQ(refused ? *refused : refused.error(), kPathNotAllowed);

  put(home / "Documents/real.txt", "real");
  fs::create_symlink(home / "Documents/real.txt", env.root() / "from-outside.txt");
  auto read = os_file_read_b64((env.root() / "from-outside.txt").string());
  EXPECT_EQ(read ? *read : read.error(), core::base64_encode("real"));
}

TEST_F(ReadBack, AFifoFailsAtOnceInsteadOfHanging) {
  fs::create_directories(home / "Downloads");
  const fs::path fifo = home / "Downloads/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing writes to the pipe, so a blocking open would wait forever; it opens at once here and
  // is then refused as not a regular file.
  auto read = os_file_read_b64(fifo.string());
  EXPECT_EQ(read ? "read" : read.error(), "Invalid argument (os error 22)");
}

TEST_F(ReadBack, TheLimitIsInclusive) {
  const std::string limit(kPreviewLimit, 'p');
  put(home / "Downloads/exact.bin", limit);
  put(home / "Downloads/over.bin", limit + "p");
  auto exact = os_file_read_b64((home / "Downloads/exact.bin").string());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(*exact, core::base64_encode(limit));
  // 12582913 bytes: the size alone refuses it, before reading.
  auto over = os_file_read_b64((home / "Downloads/over.bin").string());
  EXPECT_EQ(over ? "read" : over.error(), kTooLargeToPreview);
}

}  // namespace
}  // namespace os
