/*
 * Exercises the version parser, the start decision and the one-time handover against real files in
 * an isolated home. The fixture supplies a receipt path, a log path and a helper that repeats the
 * setup step without a shell. Most cases write a receipt or log, run a start, then compare both
 * the returned record and the bytes left on disk, since the next start sees only those bytes.
 */
#include "app/celebration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/env.h"

namespace app {
namespace {

using celebration_version::VersionRecord;
using core::Json;

class CelebrationTest : public testsupport::IsolatedTest {
 protected:
  // The "data" folder does not exist at first: write creates it, and otherwise persist has to.
  std::filesystem::path receipt = env.home() / "data" / celebration_version::kReceiptFile;
  std::filesystem::path log = env.home() / "tolvekos.log";

  void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the code under test reads them.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // A registered state as the setup step leaves it.
  std::shared_ptr<UpdateCelebration> state_for(std::string_view running) {
    auto s = std::make_shared<UpdateCelebration>();
    s->receipt_path = receipt;
    // A failed start leaves the record empty, just as initialize_update_celebration does.
    if (auto r = celebration_version::startup(receipt, log, running)) **s->record.lock() = *r;
    return s;
  }
};

TEST(VersionTextTest, OnlyThreeDigitRuns) {
  EXPECT_EQ(celebration_version::version("0.1.37"), (std::array<std::uint64_t, 3>{0, 1, 37}));
  EXPECT_EQ(celebration_version::version("00.01.036"), (std::array<std::uint64_t, 3>{0, 1, 36}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.2.3-beta", "v1.2.3", " 1.2.3", "1.2.3 ", "1..3", "1.2.",
                          "1.2.18446744073709551616", "+1.2.3"})
    EXPECT_FALSE(celebration_version::version(bad)) << bad;
  // This is the largest 64-bit value; the refused list above holds the number one higher.
  EXPECT_TRUE(celebration_version::version("1.2.18446744073709551615"));
}

// No log is written here, so the case without a receipt has no previous version and nothing is
// due. The step from 0.1.9 to 0.1.10 would fail if versions were compared as text.
TEST_F(CelebrationTest, StartDecisions) {
  struct Case {
    const char* receipt;  // nullptr: none
    const char* running;
    std::optional<std::string> pending;
    const char* written;
  } cases[] = {
      {nullptr, "0.1.37", std::nullopt, "0.1.37\n\n"},
      {"0.1.36\n\n", "0.1.37", "0.1.37", "0.1.37\n0.1.37\n"},
      {"0.1.36", "0.1.37", "0.1.37", "0.1.37\n0.1.37\n"},
      {"0.1.37\r\n0.1.37\r\n", "0.1.37", "0.1.37", "0.1.37\n0.1.37\n"},
      {"0.1.37\n\n", "0.1.37", std::nullopt, "0.1.37\n\n"},
      {"0.1.38\n\n", "0.1.37", std::nullopt, "0.1.37\n\n"},
      {"0.1.38\n0.1.38\n", "0.1.37", std::nullopt, "0.1.37\n\n"},
      {"0.1.9\n\n", "0.1.10", "0.1.10", "0.1.10\n0.1.10\n"},
      {"0.1.036\n\n", "0.1.36", std::nullopt, "0.1.36\n\n"},
  };
  for (const auto& c : cases) {
    // Removing the whole folder isolates the cases and makes the one without a receipt prove that
    // the folder is created.
    std::filesystem::remove_all(receipt.parent_path());
    if (c.receipt) write(receipt, c.receipt);
    auto record = celebration_version::startup(receipt, log, c.running);
    ASSERT_TRUE(record) << (c.receipt ? c.receipt : "(none)") << ": " << record.error();
    EXPECT_EQ(*record, (VersionRecord{c.running, c.pending})) << (c.receipt ? c.receipt : "(none)");
    EXPECT_EQ(read(receipt), c.written) << (c.receipt ? c.receipt : "(none)");
    EXPECT_FALSE(std::filesystem::exists(receipt.parent_path() / "celebration-version.tmp"));
  }
}

TEST_F(CelebrationTest, DamagedReceiptsAreRefusedAndKept) {
  struct Case {
    const char* receipt;
    const char* error;
  } cases[] = {
      {"", celebration_version::kInvalidReceipt},
      {"\n0.1.36\n", celebration_version::kInvalidReceipt},
      {"v0.1.36\n\n", celebration_version::kInvalidReceipt},
      {"0.1.36\n0.1.35\n", celebration_version::kInvalidPending},
      {"0.1.36\n\n\n", celebration_version::kInvalidPending},
      {"0.1.36\n0.1.36\nx\n", celebration_version::kInvalidPending},
      {"0.1.36\n\xff\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write(receipt, c.receipt);
    auto record = celebration_version::startup(receipt, log, "0.1.37");
    ASSERT_FALSE(record) << c.receipt;
    EXPECT_EQ(record.error(), c.error) << c.receipt;
    // startup returns its error before reaching persist, so the damaged bytes must still be there
    // unchanged.
    EXPECT_EQ(read(receipt), c.receipt);
    auto state = state_for("0.1.37");
    EXPECT_EQ(app_update_celebration(state).error(), kCannotReadReceipt);
    // Asking again gives the same error, because a refused call changes nothing in the state.
    EXPECT_EQ(app_update_celebration(state).error(), kCannotReadReceipt);
  }
  // With no receipt left, a file appearing after the next call could only come from the refused
  // start.
  std::filesystem::remove(receipt);
  EXPECT_EQ(celebration_version::startup(receipt, log, "0.1.37-beta").error(), celebration_version::kInvalidAppVersion);
  EXPECT_FALSE(std::filesystem::exists(receipt));
}

TEST_F(CelebrationTest, WithoutAReceiptTheLogNamesThePreviousVersion) {
  write(log,
        "2026-01-01 10:00:00.000 +0100 [app] start v0.1.35\n"
        "2026-01-02 10:00:00.000 +0100 [app] start v0.1.36\r\n"
        "2026-01-02 10:00:01.000 +0100 [ui] [app] start v9.9.9\n"      // forwarded from a page
        "2026-01-02 10:00:02.000 +0100 [ui] x [app] start v9.9.9\n"
        "short [app] start v9.9.9\n"
        "x026-01-02 10:00:02.000 +0100 [app] start v9.9.9\n"
        "2026-01-02 10:00:03.000 +0100 [app] start v9.9\n"
        "2026-01-02 10:00:04.000 +0100 [zun] hello\n");
  auto record = celebration_version::startup(receipt, log, "0.1.37");
  ASSERT_TRUE(record) << record.error();
  // Had one of the 9.9.9 lines been accepted, 0.1.37 would count as a downgrade and nothing would
  // be due. The scan has to pass over all the unfit newer lines to reach 0.1.36.
  EXPECT_EQ(record->pending, "0.1.37");
}

TEST_F(CelebrationTest, OnlyTheLogsLastMebibyteIsRead) {
  std::string text = "2026-01-02 10:00:00.000 +0100 [app] start v0.1.36\n";
  // The filler and its line feed come to 1,048,577 bytes, one more than the tail that is read, so
  // no part of the start line is in it.
  text += std::string(1024 * 1024, 'x') + "\n";
  write(log, text);
  auto record = celebration_version::startup(receipt, log, "0.1.37");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pending, std::nullopt);  // the start line lies beyond the last MiB
}

TEST_F(CelebrationTest, TheNoticeIsHandedOutOnceAcrossRestarts) {
  write(receipt, "0.1.36\n\n");
  auto first_start = state_for("0.1.37");
  // The first start left "0.1.37\n0.1.37\n". This one finds its own version recorded and carries
  // the pending line over instead of dropping it.
  auto restarted = state_for("0.1.37");  // before the front end collected it
  EXPECT_EQ(app_update_celebration(restarted), Json("0.1.37"));
  EXPECT_EQ(read(receipt), "0.1.37\n\n");
  EXPECT_EQ(app_update_celebration(restarted), Json(nullptr));
  // A further start reads the cleared receipt, which shows that the handover was saved and not
  // just remembered.
  EXPECT_EQ(app_update_celebration(state_for("0.1.37")), Json(nullptr));
}

TEST_F(CelebrationTest, AFailedSaveKeepsTheNoticeDue) {
  write(receipt, "0.1.36\n\n");
  // The start has to come before the folder is put in the way, since startup saves through the
  // same temporary name.
  auto state = state_for("0.1.37");
  // A folder under the temporary's name makes the save fail.
  std::filesystem::create_directories(receipt.parent_path() / "celebration-version.tmp" / "x");
  EXPECT_EQ(app_update_celebration(state).error(), kCannotSaveReceipt);
  std::filesystem::remove_all(receipt.parent_path() / "celebration-version.tmp");
  // The failed save left the pending version in memory, so the same state can deliver it once the
  // obstacle is gone.
  EXPECT_EQ(app_update_celebration(state), Json("0.1.37"));
  EXPECT_EQ(app_update_celebration(state), Json(nullptr));
}

}  // namespace
}  // namespace app
