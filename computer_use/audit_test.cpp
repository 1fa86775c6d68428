/*
 * Exercises the audit log against real files under a home folder made for the test. Some tests
 * write through audit and look at the bytes, while others put prepared bytes in place and check
 * what read_log keeps. The fixture works out the log's path by itself instead of calling log_path,
 * so a change of location is noticed.
 */
#include "computer_use/audit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/json.h"
#include "core/scratch.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace computer_use {
namespace {

using namespace std::chrono_literals;

class AuditLog : public testsupport::IsolatedTest {
 protected:
  // The clock set by a test is a local variable of that test, so the pointer must be dropped
  // before the next record is written.
  void TearDown() override { set_audit_clock(nullptr); }
  std::filesystem::path path() const { return env.home() / "Library/Logs/TolvekOS/computer-use.log"; }
  // Opening the stream truncates the file, so a second call replaces the earlier content.
  void write_raw(const std::string& bytes) {
    std::filesystem::create_directories(path().parent_path());
    std::ofstream(path(), std::ios::binary) << bytes;
  }
};

// The fraction has no digits, three, six or nine, whichever is the shortest that loses nothing:
// 500 ms gives .500 and 123456 us gives .123456.
TEST_F(AuditLog, RecordsAreCompactSortedLinesWithTheShortestExactFraction) {
  struct Case {
    std::chrono::nanoseconds fraction;
    std::string at;
  } cases[] = {
      {0ns, "2026-03-04T05:06:07+00:00"},
      {500ms, "2026-03-04T05:06:07.500+00:00"},
      {123456us, "2026-03-04T05:06:07.123456+00:00"},
      {123456789ns, "2026-03-04T05:06:07.123456789+00:00"},
  };
  const core::TimePoint base = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s;
  core::ManualClock clock(base);
  set_audit_clock(&clock);
  std::string expected;
  for (const auto& c : cases) {
    clock.set(base + c.fraction);
    ASSERT_TRUE(audit("session", "stopped"));
    // The expected text grows with each round, so the final comparison also proves that records
    // are appended in order.
    expected += R"({"at":")" + c.at + R"(","kind":"session","outcome":"stopped"})" "\n";
  }
  EXPECT_EQ(testsupport::slurp(path()), expected);
}

TEST_F(AuditLog, ConcurrentRecordsStayWholeLines) {
  // 8 threads with 200 records each make 1600 lines, more than read_log can return.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(audit("action", "requested-" + std::to_string(t)));
    });
  // All writers must be done before the file is counted.
  for (auto& t : threads) t.join();
  auto lines = read_log(kMaxReadLimit);
  ASSERT_TRUE(lines);
  std::ifstream in(path());
  int count = 0;
  // Counted from the file itself because of the reader's cap of 1000; a torn line would fail
  // is_record_line.
  for (std::string line; std::getline(in, line); ++count) ASSERT_TRUE(is_record_line(line)) << line;
  EXPECT_EQ(count, kThreads * kEach);
}

TEST_F(AuditLog, ReaderKeepsRecordLinesNewestFirstAsWritten) {
  const std::string a = R"({"at":"x","kind":"a","outcome":"1"})";
  const std::string b = R"({ "kind" : "b", "outcome": 2, "other": null })";  // third member and types unchecked
  const std::string c = R"({"at":"z","kind":"c","outcome":"3"})";
  // Between the kept lines stand one that is not JSON, an array, an object without `kind`, one
  // with four members, one with trailing text, an empty line and one with a repeated key. b ends
  // in "\r\n" and c has no line end, yet both come back bare.
  write_raw(a + "\n" +
            "not json\n" + R"(["kind","outcome","at"])" "\n" + R"({"at":"1","outcome":"x","extra":"y"})" "\n" +
            R"({"at":"1","kind":"k","outcome":"o","fourth":1})" "\n" + a + " trailing\n" + "\n" + b + "\r\n" +
            R"({"at":"1","kind":"k","kind":"k","outcome":"o"})" "\n" + c);
  auto lines = read_log(std::nullopt);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(*read_log(2), (std::vector<std::string>{c, b}));
  EXPECT_TRUE(read_log(0)->empty());
}

TEST_F(AuditLog, ReaderLimitsAndFailures) {
  EXPECT_TRUE(read_log(std::nullopt)->empty()) << "no file yet";
  std::string many;
  // The number in `at` tells the lines apart: with 0 to 1199 written, the newest is 1199.
  for (int i = 0; i < 1200; ++i) many += R"({"at":")" + std::to_string(i) + R"(","kind":"k","outcome":"o"})" "\n";
  write_raw(many);
  EXPECT_EQ(read_log(std::nullopt)->size(), kDefaultReadLimit);
  auto capped = read_log(5000);
  ASSERT_EQ(capped->size(), kMaxReadLimit);
  EXPECT_EQ(capped->front(), R"({"at":"1199","kind":"k","outcome":"o"})");

  // The good record in front does not help, since the byte 0xFF is never valid in UTF-8.
  write_raw(R"({"at":"1","kind":"k","outcome":"o"})" "\n\xff\n");
  EXPECT_EQ(read_log(std::nullopt).error(), kCannotReadLog);
}

// Never below the working folder: the private scratch folder stands in for an unusable HOME.
TEST_F(AuditLog, WithoutAUsableHomeTheLogIsInTheScratchFolder) {
  // The working folder belongs to the whole process, so it is put back at the end for later tests.
  const auto cwd = std::filesystem::current_path();
  const std::filesystem::path here = env.root() / "cwd";
  std::filesystem::create_directory(here);
  std::filesystem::current_path(here);
  const auto expected = core::scratch_dir().value() / "Library/Logs/TolvekOS/computer-use.log";
  // Empty, relative and unset are the three cases in which HOME cannot be used.
  const char* const homes[] = {"", "relative", nullptr};
  for (const char* home : homes) {
    if (home) ::setenv("HOME", home, 1);
    else ::unsetenv("HOME");
    EXPECT_EQ(log_path(), expected) << (home ? home : "unset");
    EXPECT_TRUE(audit("plan", "unavailable"));
  }
  // One record per HOME value, all in the same file, which shows that the fallback does not change
  // between calls.
  EXPECT_EQ(read_log(std::nullopt)->size(), 3u);
  EXPECT_TRUE(std::filesystem::is_empty(here));
  std::filesystem::current_path(cwd);
}

TEST_F(AuditLog, WriterErrors) {
  // A file where the folder should be; a folder where the file should be.
  std::filesystem::create_directories(env.home() / "Library/Logs");
  std::ofstream(env.home() / "Library/Logs/TolvekOS") << "x";
  EXPECT_EQ(audit("a", "b").error(), kCannotCreateLog);
  // The plain file has to go first, or the folders down to path() could not be created.
  std::filesystem::remove(env.home() / "Library/Logs/TolvekOS");
  std::filesystem::create_directories(path());
  EXPECT_EQ(audit("a", "b").error(), kCannotOpenLog);
}

}  // namespace
}  // namespace computer_use
