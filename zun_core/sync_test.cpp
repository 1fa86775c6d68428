/*
 * Runs the sync functions against real files in the fixture's data folder. The polling table
 * writes an inbox, takes its stamp, polls, then compares both the answer and the log. Separate
 * tests cover failed reads, an inbox placed elsewhere by the workspace pack, and the exact bytes
 * of the outbox. The last test sets several writers against one reader to show that the outbox is
 * replaced whole.
 */
#include "zun_core/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/files.h"

#include "tests/support/env.h"
#include "tests/support/files.h"
#include "zun_core/folders.h"

namespace zun_core {
namespace {

namespace fs = std::filesystem;
using core::Json;

class SyncTest : public testsupport::IsolatedTest {
 protected:
  fs::path inbox() const { return app_dir() / "sync/inbox.json"; }
  // PollCases removes the log before polling and relies on this being empty when no log was
  // written.
  std::string log_text() const { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }
  // Repeats the arithmetic of sync.cpp on purpose, so expected stamps do not come from the code
  // under test. The file must exist.
  static std::uint64_t stamp(const fs::path& file) {
    struct stat st{};
    ::stat(file.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  // Makes the folder itself because sync_poll, unlike sync_paths and sync_write_outbox, does not
  // create it.
  void put_inbox(std::string_view bytes) {
    fs::create_directories(inbox().parent_path());
    testsupport::spill(inbox(), bytes);
  }
};

TEST_F(SyncTest, PathsReportTheFolderAndLeaveTheReadmeOnce) {
  auto paths = sync_paths();
  const fs::path dir = app_dir() / "sync";
  // Comparing the dumps checks the order of the keys as well as their values.
  EXPECT_EQ(core::dump_compact(paths), core::dump_compact(core::OrderedJson{
                                           {"dir", dir.string()},
                                           {"inbox", (dir / "inbox.json").string()},
                                           {"outbox", (dir / "outbox.json").string()}}));
  const std::string readme = testsupport::slurp(dir / "README.txt");
  EXPECT_EQ(readme.size(), 253u);
  EXPECT_TRUE(readme.starts_with("TolvekOS <-> your agent sync folder.\ninbox.json  : written")) << readme;
  // An edited README must survive the second call.
  testsupport::spill(dir / "README.txt", "mine");
  sync_paths();
  EXPECT_EQ(testsupport::slurp(dir / "README.txt"), "mine");
}

TEST_F(SyncTest, PollCases) {
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no inbox
    bool pass_stamp;                   // hand the file's own stamp back
    std::string answer;                // compact JSON; "@" stands for the file's stamp
    std::string log;                   // expected log line, "" for none
  };
  // The "same stamp" case holds broken JSON on purpose: had the file been read, the answer would
  // be "unreadable" and not null. In the valid case "needs" is a string, so the log counts it as 0
  // while the data keeps it.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, "null", ""},
      {"valid", R"({"schema":"tolvekos.sync.v1","seq":3,"tasks":[1,2],"needs":"x","memory":[]})", false,
       R"({"data":{"memory":[],"needs":"x","schema":"tolvekos.sync.v1","seq":3,"tasks":[1,2]},"mtimeMs":@})",
       "[zun] sync inbox read seq=3 tasks=2 needs=0\n"},
      {"same stamp, not even read", "{broken", true, "null", ""},
      {"invalid JSON", "{broken", false, R"({"error":"unreadable","mtimeMs":0})", ""},
      {"another version", R"({"schema":"tolvekos.sync.v2"})", false, R"({"error":"wrong-schema","mtimeMs":@})", ""},
      {"an array", R"([{"schema":"tolvekos.sync.v1"}])", false, R"({"error":"wrong-schema","mtimeMs":@})", ""},
      {"negative seq", R"({"schema":"tolvekos.sync.v1","seq":-4,"needs":[{}]})", false,
       R"({"data":{"needs":[{}],"schema":"tolvekos.sync.v1","seq":-4},"mtimeMs":@})",
       "[zun] sync inbox read seq=0 tasks=0 needs=1\n"},
      {"fractional seq", R"({"schema":"tolvekos.sync.v1","seq":2.5})", false,
       R"({"data":{"schema":"tolvekos.sync.v1","seq":2.5},"mtimeMs":@})", "[zun] sync inbox read seq=0 tasks=0 needs=0\n"},
  };
  for (const auto& c : cases) {
    // Both files go before each case, so neither an old inbox nor an old log line can satisfy the
    // next one.
    fs::remove(inbox());
    fs::remove(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
    if (c.bytes) put_inbox(*c.bytes);
    const std::uint64_t at = c.bytes ? stamp(inbox()) : 0;
    auto got = sync_poll(c.pass_stamp ? std::optional<std::uint64_t>(at) : std::nullopt);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    std::string expected = c.answer;
    // Replaces the first "@" only, so an expected answer may hold just one.
    if (auto p = expected.find('@'); p != std::string::npos) expected.replace(p, 1, std::to_string(at));
    EXPECT_EQ(core::dump_compact(*got), expected) << c.what;
    const std::string log = log_text();
    if (c.log.empty())
      EXPECT_EQ(log, "") << c.what;
    else
      EXPECT_TRUE(log.ends_with(c.log)) << c.what << ": " << log;
  }
  // With no file the stat fails before any stamp is compared.
  fs::remove(inbox());
  EXPECT_EQ(core::dump_compact(sync_poll(12345).value()), "null") << "missing, whatever the stamp";
}

TEST_F(SyncTest, ReadFailuresAreTheSystemsWords) {
  // The byte c3 opens a two-byte sequence and 28 cannot continue it. The rest is valid JSON with
  // the right schema, so only the UTF-8 check can refuse it.
  put_inbox("{\"schema\":\"tolvekos.sync.v1\",\"x\":\"\xc3\x28\"}");
  EXPECT_EQ(sync_poll(std::nullopt).error(), "Invalid or incomplete multibyte or wide character (os error 84)");
  // One byte over the limit, 16777217 in all.
  put_inbox(std::string(kMaxInboxBytes + 1, ' '));
  EXPECT_EQ(sync_poll(std::nullopt).error(), "File too large (os error 27)");
  fs::remove(inbox());
  // A directory passes the stat, so this error comes from the read.
  fs::create_directory(inbox());
  EXPECT_EQ(sync_poll(std::nullopt).error(), "Is a directory (os error 21)");
}

TEST_F(SyncTest, AnInboxOutsideTheDataFolder) {
  const fs::path elsewhere = env.root() / "shared/inbox.json";
  fs::create_directories(elsewhere.parent_path());
  testsupport::spill(elsewhere, R"({"schema":"tolvekos.sync.v1","seq":1})");
  fs::create_directories(app_dir());
  testsupport::spill(app_dir() / "workspace-pack.json",
                     core::dump_compact(Json{{"legacy", {{"syncInbox", elsewhere.string()}}}}));
  // The reported path and the polled one are checked separately, since both must follow the pack's
  // setting.
  EXPECT_EQ(sync_paths()["inbox"], elsewhere.string());
  auto got = sync_poll(std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["data"]["seq"], 1);
}

TEST_F(SyncTest, TheOutboxIsWrittenWholeWithTheDeviceForced) {
  const fs::path outbox = app_dir() / "sync/outbox.json";
  // Null matters here: without the object check it would become an object and be written.
  for (const Json& bad : {Json::array({1}), Json("text"), Json(nullptr)}) {
    auto refused = sync_write_outbox(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Outbox must be a JSON object");
  }
  EXPECT_FALSE(fs::exists(outbox));

  auto written = sync_write_outbox(
      Json{{"seq", 4}, {"device", "phone"}, {"events", Json::array({Json{{"type", "need.decision"}, {"seq", 1}}})}});
  ASSERT_TRUE(written) << written.error();
  // Exact bytes: sorted keys, two-space indent, no final line feed, and "phone" overwritten.
  EXPECT_EQ(testsupport::slurp(outbox),
            "{\n  \"device\": \"tolvekos-mac\",\n  \"events\": [\n    {\n      \"seq\": 1,\n      \"type\": "
            "\"need.decision\"\n    }\n  ],\n  \"seq\": 4\n}");
  EXPECT_FALSE(fs::exists(outbox.string() + ".tmp"));

  fs::remove(outbox);
  // A file cannot be renamed over a directory, so the write fails at its last step and must leave
  // the directory as it was.
  fs::create_directories(outbox / "inside");
  auto failed = sync_write_outbox(Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(outbox / "inside"));
}

TEST_F(SyncTest, OverlappingOutboxWritesPublishOnlyWholeOutboxes) {
  const fs::path outbox = app_dir() / "sync/outbox.json";
  std::vector<Json> docs;
  std::vector<std::string> whole;
  for (int seq = 1; seq <= 6; ++seq) {
    Json events = Json::array();
    // Ids do not overlap between documents: seq 3 uses 30000 to 31999 and seq 4 starts at 40000. A
    // mixture of two writes therefore cannot equal a whole document. The 2000 events make the
    // files large enough for a partial write to be noticed.
    for (int i = 0; i < 2000; ++i) events.push_back(Json{{"seq", i}, {"type", "task.update"}, {"id", seq * 10000 + i}});
    docs.push_back(Json{{"seq", seq}, {"events", std::move(events)}});
    Json stamped = docs.back();
    stamped["device"] = "tolvekos-mac";
    whole.push_back(core::dump_pretty(stamped));
  }
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, torn{0};
  std::thread reader([&] {
    while (writing) {
      auto seen = core::read_file(outbox, 1 << 24);
      // A failed read is not counted, as the outbox does not exist until the first write lands.
      if (seen && std::find(whole.begin(), whole.end(), *seen) == whole.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  // The threads refer to elements of docs, which must stay unchanged until they are joined; each
  // call gets its own copy to stamp. Six writers with 20 rounds make 120 writes.
  for (const Json& doc : docs)
    writers.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        if (auto written = sync_write_outbox(doc); !written || !*written) ++failures;
    });
  for (auto& w : writers) w.join();
  // Cleared only after the writers are joined, so the reader samples to the end, and before its
  // own join, which would otherwise never return.
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "a reader saw an outbox that no single write made";
  // Any of the six may be last; the order is not fixed.
  EXPECT_NE(std::find(whole.begin(), whole.end(), testsupport::slurp(outbox)), whole.end());
  EXPECT_FALSE(fs::exists(outbox.string() + ".tmp"));
}

}  // namespace
}  // namespace zun_core
