/*
 * Exercises the review root on real files: names and stamps first, then the item lists per date,
 * then the lineup's stamp check, backup and racing writers, and last atomic_write by itself. The
 * lineup tests chain writes by stamp: a successful write returns the one the next must present.
 * The backup flag in review.cpp belongs to the process, not to the root, so a new root does not
 * reset it, and tests that look at backups depend on which writes ran before them.
 */
#include "site_review/review.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "site_review/review_fixture.h"
#include "tests/support/files.h"

namespace site_review::review {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::slurp;
using testsupport::spill;

// A folder that does not exist gives an empty list, so an empty result alone does not prove that
// the folder is there. The order is whatever the file system returns.
std::vector<std::string> names_in(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename().string());
  return found;
}

// Sets the file's modification time to a minute ago, so that any write changes its stamp.
void age(const fs::path& file) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ReviewNames, DatesAndTemporaryNames) {
  // Only length and characters count: ten digits or hyphens pass even when they name no day, which
  // is enough to keep slashes and dots out of the path.
  for (std::string date : {"2026-01-05", "----------", "1234567890"}) EXPECT_TRUE(items_file(date)) << date;
  for (std::string date : {"2026-1-1", "2026/01/01", "2026-01-050", ""}) {
    auto file = items_file(date);
    ASSERT_FALSE(file) << date;
    EXPECT_EQ(file.error(), kBadDate);
  }
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name, temp;
  } cases[] = {{"items.jsonl", "items.qv-tmp-" + pid}, {"lineup.json", "lineup.qv-tmp-" + pid},
               {"a.b.c", "a.b.qv-tmp-" + pid},        {"noext", "noext.qv-tmp-" + pid},
               {".hidden", ".qv-tmp-" + pid},         {"trailing.", "trailing.qv-tmp-" + pid}};
  // Everything up to the last dot is kept, so .hidden keeps only its dot and a.b.c becomes a.b.
  // plus the suffix; a name without a dot gets one.
  for (const auto& c : cases) EXPECT_EQ(temp_name(c.name), c.temp) << c.name;
}

TEST(ReviewNames, StampIsLocalTimeOrEpochSeconds) {
  EXPECT_TRUE(std::regex_match(stamp(), std::regex(R"(\d{8}-\d{6})"))) << stamp();
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // localtime_r need not reread TZ by itself, hence the tzset; the texts below hold only in UTC.
  EXPECT_EQ(stamp_at(0), "19700101-000000");
  // Midnight of 5 January 2026 is 1767571200; the other 39845 seconds are 11 hours, 4 minutes and
  // 5 seconds.
  EXPECT_EQ(stamp_at(1767611045), "20260105-110405");
  // Beyond what the calendar functions can express: the seconds as they are.
  EXPECT_EQ(stamp_at(1'000'000'000'000'000'000), "1000000000000000000");
}

TEST_F(ReviewEnv, LoginPathKeepsInheritedEntriesFirst) {
  const std::string home = env.home().string();
  ::setenv("PATH", "/usr/bin:/opt/homebrew/bin::/usr/bin", 1);
  // The inherited part keeps its order and its repeated /usr/bin and loses only the empty entry
  // between the colons; a standard folder joins only when not yet listed.
  EXPECT_EQ(login_path(), "/usr/bin:/opt/homebrew/bin:/usr/bin:/usr/local/bin:" + home + "/.local/bin:" + home +
                              "/.cargo/bin:/bin:/usr/sbin:/sbin");
  ::unsetenv("PATH");
  EXPECT_EQ(login_path(), "/opt/homebrew/bin:/usr/local/bin:" + home + "/.local/bin:" + home +
                              "/.cargo/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST_F(ReviewEnv, RootComesFromTheWorkspaceOrTheDataFolder) {
  EXPECT_EQ(sr_root(), env.home() / "Library/Application Support/com.velmarix.tolvekos/site-review");
  EXPECT_FALSE(fs::exists(sr_root()));  // named, not made
  set_review_root(env.root() / "reviews");
  EXPECT_EQ(sr_root(), env.root() / "reviews");
  EXPECT_EQ(items_file("2026-01-05").value(), env.root() / "reviews/sessions/2026-01-05/items.jsonl");
}

TEST_F(ReviewEnv, ItemListsPerDate) {
  EXPECT_EQ(sr_items_dates(), core::Json::array());
  EXPECT_EQ(sr_items_read("2026-01-05").value(), "");
  EXPECT_EQ(sr_items_write("2026-01-05", "").value(), true);
  EXPECT_EQ(slurp(root() / "sessions/2026-01-05/items.jsonl"), "");
  EXPECT_EQ(sr_items_write("2026-01-05", "{\"id\":1}\n{\"id\":2}\n").value(), true);
  EXPECT_EQ(sr_items_read("2026-01-05").value(), "{\"id\":1}\n{\"id\":2}\n");
  EXPECT_EQ(sr_items_write("2026/01/05", "x").error(), kBadDate);
  EXPECT_EQ(sr_items_read("2026-1-5").error(), kBadDate);

  for (const char* name : {"2026-01-04", "1234567890", ".jobs", "notes", "x234567890"})
    fs::create_directories(root() / "sessions" / name);
  spill(root() / "sessions/notes.txt", "");
  // The filter wants ten bytes and a digit first, so 1234567890 is listed, x234567890 fails on its
  // letter and the others on their length; 2026-01-05 is there from the write above.
  EXPECT_EQ(sr_items_dates(), core::Json({"1234567890", "2026-01-04", "2026-01-05"}));
  EXPECT_EQ(names_in(root() / "sessions/2026-01-05", "items.qv-tmp-"), std::vector<std::string>{});
}

TEST_F(ReviewEnv, AnItemListThatCannotBeReadIsAnErrorNotAnEmptyList) {
  fs::create_directories(root() / "sessions/2026-01-05");
  spill(root() / "sessions/2026-01-05/items.jsonl", "{\"title\":\"caf\xe9\"}\n");
  EXPECT_EQ(sr_items_read("2026-01-05").error(),
            "items.jsonl: Invalid or incomplete multibyte or wide character (os error 84)");
  fs::remove(root() / "sessions/2026-01-05/items.jsonl");
  // A folder in the file's place fails to read for a reason other than not_found, so it must not
  // pass for an empty list.
  fs::create_directories(root() / "sessions/2026-01-05/items.jsonl");
  auto folder = sr_items_read("2026-01-05");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("items.jsonl: ")) << folder.error();
}

TEST_F(ReviewEnv, LineupStartsEmptyAndRefusesBadTextUntouched) {
  auto empty = sr_lineup_read();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(core::dump_compact(*empty),
            core::dump_compact(core::OrderedJson{{"text", "[]"}, {"mtime_ms", 0}, {"path", lineup().string()}}));
  EXPECT_EQ(sr_lineup_mtime(), 0u);

  struct Case {
    std::string text;
    std::string error;  // whole, or the beginning when it ends with ": "
  } refused[] = {{"{}", kNotAList}, {"[1,", "not valid JSON: "}, {"", "not valid JSON: "}, {"[] []", "not valid JSON: "}};
  for (const auto& c : refused) {
    // 0 is the stamp of a missing lineup, so the stamp check would pass and the text alone causes
    // the refusal.
    auto r = sr_lineup_write(c.text, 0);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(c.error.ends_with(": ") ? r.error().starts_with(c.error) && r.error().size() > c.error.size()
                                        : r.error() == c.error)
        << c.text << ": " << r.error();
  }
  EXPECT_FALSE(fs::exists(root()));

  auto first = sr_lineup_write("[]", 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, mtime_ms(lineup()));
  EXPECT_GT(*first, 0u);
  EXPECT_EQ(slurp(lineup()), "[]");
  // With no lineup to copy, the backup condition stops before it sets the flag, so the run's one
  // backup is still to come.
  EXPECT_EQ(names_in(root(), "lineup.json.bak"), std::vector<std::string>{});
  EXPECT_EQ(sr_lineup_read()->at("mtime_ms"), *first);
}

// The backup is made once per run of the process: these two tests rely on a run of their own,
// which ctest gives every test.
TEST_F(ReviewEnv, TwoWritersOfOneStampConflictAndOneBackupIsMadePerRun) {
  fs::create_directories(root());
  spill(lineup(), "[\"old\"]\n");
  fs::permissions(lineup(), fs::perms(0640));
  age(lineup());
  const std::uint64_t seen = sr_lineup_mtime();

  // The checks come in their order: the text, its kind, then the stamp.
  EXPECT_TRUE(sr_lineup_write("[1,", seen + 1).error().starts_with("not valid JSON: "));
  // seen + 1 is wrong for all three calls, so the error that comes back shows which check ran
  // first.
  EXPECT_EQ(sr_lineup_write("{}", seen + 1).error(), kNotAList);
  EXPECT_EQ(sr_lineup_write("[]", seen + 1).error(), kConflict);
  // A conflict returns before the backup step and does not use up the attempt.
  EXPECT_EQ(names_in(root(), "lineup.json.bak"), std::vector<std::string>{});

  auto first = sr_lineup_write("[\"a\"]\n", seen);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(sr_lineup_write("[\"b\"]\n", seen).error(), kConflict);
  EXPECT_EQ(slurp(lineup()), "[\"a\"]\n");

  auto backups = names_in(root(), "lineup.json.bak-tolvekos-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(lineup\.json\.bak-tolvekos-\d{8}-\d{6})"))) << backups[0];
  EXPECT_EQ(slurp(root() / backups[0]), "[\"old\"]\n");
  EXPECT_EQ(mode_of(root() / backups[0]), 0640u);

  age(lineup());
  ASSERT_TRUE(sr_lineup_write("[\"c\"]\n", sr_lineup_mtime()));
  EXPECT_EQ(names_in(root(), "lineup.json.bak-tolvekos-").size(), 1u);
  EXPECT_EQ(names_in(root(), "lineup.qv-tmp-"), std::vector<std::string>{});
}

TEST_F(ReviewEnv, OfTwoRacingWritersOfOneStampExactlyOneWins) {
  for (int round = 0; round < 40; ++round) {
    // 0 in the first round, when no lineup exists; afterwards the stamp the last winner left.
    const std::uint64_t seen = sr_lineup_mtime();
    const std::string texts[2] = {"[\"left " + std::to_string(round) + "\"]\n",
                                  "[\"right " + std::to_string(round) + "\"]\n"};
    std::atomic<int> ready{0};
    core::Result<std::uint64_t> results[2];
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
      writers.emplace_back([&, i] {
        // Each thread spins until both have arrived, so the two calls start as close together as
        // possible.
        ++ready;
        while (ready < 2) std::this_thread::yield();
        results[i] = sr_lineup_write(texts[i], seen);
      });
    for (auto& w : writers) w.join();

    ASSERT_NE(results[0].has_value(), results[1].has_value()) << "round " << round << ": both or neither wrote";
    const int winner = results[0] ? 0 : 1;
    EXPECT_EQ(results[1 - winner].error(), kConflict);
    EXPECT_EQ(slurp(lineup()), texts[winner]);
    EXPECT_EQ(*results[winner], sr_lineup_mtime());
  }
}

TEST_F(ReviewEnv, EveryWriteMovesTheStampSoAnEarlierOneConflicts) {
  // In memory (tmpfs, as /tmp often is) a synced write takes microseconds, so many fall
  // within one millisecond.
  std::vector<fs::path> roots = {root()};
  // The destructor also runs when an ASSERT leaves the test early; made keeps it from removing a
  // path that mkdtemp never created.
  struct InMemory {
    std::string path = "/dev/shm/tolvekos-lineup-XXXXXX";
    bool made = false;
    ~InMemory() {
      std::error_code ignored;
      if (made) fs::remove_all(path, ignored);
    }
  } in_memory;
  struct statfs shm{};
  // mkdtemp writes the real name over the X's in place, which is why it gets the string's own
  // buffer.
  if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC && ::mkdtemp(in_memory.path.data())) {
    in_memory.made = true;
    roots.push_back(in_memory.path);
  }

  for (const fs::path& folder : roots) {
    set_review_root(folder);
    std::uint64_t seen = 0;
    for (int round = 0; round < 200; ++round) {
      auto written = sr_lineup_write("[" + std::to_string(round) + "]", seen);
      ASSERT_TRUE(written) << written.error();
      // If the clock stands still at 5000 ms, stamp_past moves the new file to 5001, so the
      // comparison holds without a pause between writes.
      ASSERT_GT(*written, seen) << folder << ", round " << round << ": the write kept the stamp it replaced";
      EXPECT_EQ(sr_lineup_write("[\"stale\"]", seen).error(), kConflict);
      EXPECT_EQ(sr_lineup_read()->at("mtime_ms"), *written);
      seen = *written;
    }
    EXPECT_EQ(slurp(lineup()), "[199]");
  }
}

TEST_F(ReviewEnv, AFailedBackupRefusesTheWriteOnce) {
  fs::create_directories(lineup());  // exists, cannot be copied
  // The folder has a time of its own, so the stamp check passes; the flag is set before the copy
  // is read, so this failure spends it.
  auto first = sr_lineup_write("[]", sr_lineup_mtime());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("backup failed: ")) << first.error();
  // The run's one attempt is spent: the next write goes straight to the replacement.
  auto second = sr_lineup_write("[]", sr_lineup_mtime());
  // A regular file cannot be renamed over a folder, so the replacement itself fails now.
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().starts_with("backup failed: ")) << second.error();
  EXPECT_EQ(names_in(root(), "lineup.qv-tmp-"), std::vector<std::string>{});
}

TEST_F(ReviewEnv, OverlappingWritesOfOneTargetNeverShareTheTemporary) {
  const fs::path target = root() / "sessions/2026-01-05/items.jsonl";
  std::vector<std::thread> writers;
  std::vector<std::string> texts;
  // One letter per text, so a file mixed from two writers or cut short equals none of them.
  for (int i = 0; i < 8; ++i) texts.push_back(std::string(200'000, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      // temp_name depends on the file name and the process id only, so all eight threads write
      // under one temporary name and must take turns.
      for (int round = 0; round < 5; ++round)
        if (!atomic_write(target, texts[static_cast<std::size_t>(i)])) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  const std::string final_text = slurp(target);
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end()) << "a mixed or cut file";

  // A write that cannot be renamed into place leaves no temporary behind.
  fs::create_directories(root() / "taken/x.json/inside");
  // x.json is a folder with something in it, so the final rename fails.
  EXPECT_FALSE(atomic_write(root() / "taken/x.json", "{}"));
  EXPECT_EQ(names_in(root() / "taken", "x.qv-tmp-"), std::vector<std::string>{});
}

}  // namespace
}  // namespace site_review::review
