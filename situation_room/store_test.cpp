/*
 * Runs the transcript store against the home folder of the test environment and checks both the
 * results it returns and what is left on disk. Each test goes through store_session or
 * session_history, while the fixture looks at the folder directly, so a wrong file name, mode or
 * leftover is seen even when the call reports success. Files the store would not write itself are
 * put there by hand before the history is read.
 */
#include "situation_room/store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/env.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using situation_room::session_history;
using situation_room::store_session;

class StoreTest : public testsupport::IsolatedTest {
 protected:
  // Spelled out instead of asking store_dir(), which would create the folder and reset its mode,
  // the very effects under test.
  fs::path dir() const {
    return env.home() / "Library" / "Application Support" / "com.velmarix.tolvekos" / "vuzevezor-aruz";
  }
  // Sorted because directory iteration has no fixed order. A leftover temporary shows up as an
  // extra name; a missing folder throws.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StoreTest, SessionIds) {
  struct Case {
    // A Json rather than a string, so the table can hold 12 and null: those count as no ID, while
    // the empty string is an invalid one.
    Json id;
    const char* error;  // nullptr: stored
  };
  // Parentheses matter: braces would build a two-character string. This is exactly the limit, and
  // the row with one more "a" makes 101 bytes.
  const std::string hundred(100, 'a');
  const Case cases[] = {
      {"situation-1767225600000-a9z0kq", nullptr},
      {"situation-1767225600000-", nullptr},
      {"A_b-9", nullptr},
      {hundred, nullptr},
      {hundred + "a", situation_room::kInvalidSessionId},
      {"", situation_room::kInvalidSessionId},
      {"a.b", situation_room::kInvalidSessionId},
      {"../x", situation_room::kInvalidSessionId},
      {"a b", situation_room::kInvalidSessionId},
      {"caf\xC3\xA9", situation_room::kInvalidSessionId},
      {12, situation_room::kSessionWithoutId},
      {nullptr, situation_room::kSessionWithoutId},
  };
  for (const auto& c : cases) {
    auto stored = store_session({{"id", c.id}});
    if (c.error)
      EXPECT_EQ(stored.error(), c.error) << c.id;
    else
      EXPECT_TRUE(stored.value()) << c.id;
  }
  // An object without the key and a value that is no object give the same error as an ID of the
  // wrong type.
  EXPECT_EQ(store_session(Json::object()).error(), situation_room::kSessionWithoutId);
  EXPECT_EQ(store_session(Json::array({1})).error(), situation_room::kSessionWithoutId);
}

TEST_F(StoreTest, SizeLimitIsCheckedBeforeTheFolderIsMade) {
  // {"id":"s","pad":"…"} is 19 bytes around the padding.
  Json session = {{"id", "s"}, {"pad", std::string(situation_room::kMaxTranscriptBytes - 19 + 1, 'x')}};
  // 7,999,981 + 1 characters of padding and 19 bytes around them make 8,000,001, one over the
  // limit.
  EXPECT_EQ(store_session(session).error(), situation_room::kTranscriptTooLarge);
  EXPECT_FALSE(fs::exists(env.home() / "Library"));

  session["pad"] = std::string(situation_room::kMaxTranscriptBytes - 19, 'x');
  // One character less gives exactly 8,000,000 bytes, which is accepted. The file has that same
  // size, so nothing such as a final line feed is added.
  ASSERT_TRUE(store_session(session).value());
  EXPECT_EQ(fs::file_size(dir() / "s.json"), situation_room::kMaxTranscriptBytes);
}

TEST_F(StoreTest, WritesCompactSortedPrivateFilesAndTightensTheFolder) {
  // The folder exists beforehand with mode 0777, so 0700 afterwards proves that an existing folder
  // is tightened, not just a new one created privately.
  fs::create_directories(dir());
  fs::permissions(dir(), fs::perms::all);
  // Keys are given out of order, "id" before "active" and "text" before "seat", to make the
  // sorting visible at both levels.
  Json session = {{"id", "s1"}, {"transcript", Json::array({{{"text", "hi"}, {"seat", "you"}}})}, {"active", true}};
  ASSERT_TRUE(store_session(session).value());
  EXPECT_EQ(testsupport::mode_of(dir()), 0700u);
  EXPECT_EQ(testsupport::mode_of(dir() / "s1.json"), 0600u);
  EXPECT_EQ(testsupport::slurp(dir() / "s1.json"),
            R"({"active":true,"id":"s1","transcript":[{"seat":"you","text":"hi"}]})");
}

TEST_F(StoreTest, SecondStoreOfOneIdReplacesTheFirst) {
  ASSERT_TRUE(store_session({{"id", "s"}, {"n", 1}}).value());
  ASSERT_TRUE(store_session({{"id", "s"}, {"n", 2}}).value());
  EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
  EXPECT_EQ(testsupport::slurp(dir() / "s.json"), R"({"id":"s","n":2})");
}

TEST_F(StoreTest, FailedRenameLeavesNoTemporary) {
  // A folder in the file's place: rename fails whatever the permissions (root included).
  fs::create_directories(dir() / "s.json");
  EXPECT_EQ(store_session({{"id", "s"}}).error(), situation_room::kCannotSaveTranscript);
  // The blocking folder is the only entry left; a temporary that survived the failed rename would
  // be listed beside it.
  EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
  EXPECT_TRUE(fs::is_directory(dir() / "s.json"));
}

TEST_F(StoreTest, FolderErrors) {
  fs::create_directories(dir().parent_path());
  // A regular file at the folder's path makes creation fail although its parent exists.
  testsupport::spill(dir(), "a file where the folder belongs");
  EXPECT_EQ(store_session({{"id", "s"}}).error(), situation_room::kCannotCreateStore);
  EXPECT_EQ(session_history().error(), situation_room::kCannotCreateStore);

  ::unsetenv("HOME");
  EXPECT_EQ(store_session({{"id", "s"}}).error(), situation_room::kNoStoreLocation);
  EXPECT_EQ(session_history().error(), situation_room::kNoStoreLocation);
}

TEST_F(StoreTest, HistoryOnAFreshSystemMakesTheFolder) {
  EXPECT_EQ(session_history().value(), Json::array());
  EXPECT_EQ(testsupport::mode_of(dir()), 0700u);
}

TEST_F(StoreTest, HistoryKeepsTheNewestHundredAndSkipsWhatIsNotASession) {
  // Times run from 00:00:00 to 00:01:59; session 75 gets 00:01:15. Zero padding makes string order
  // equal time order.
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(store_session({{"id", fmt::format("s{:03}", i)},
                               {"startedAt", fmt::format("2026-01-01T00:{:02}:{:02}.000Z", i / 60, i % 60)}}));
  ASSERT_TRUE(store_session({{"id", "undated"}}));
  // "9999" sorts above every 2026 date, so any of these four files accepted by mistake would take
  // the front of the list.
  testsupport::spill(dir() / "notes.txt", R"({"startedAt":"9999"})");
  testsupport::spill(dir() / "old.json.tmp", R"({"startedAt":"9999"})");
  testsupport::spill(dir() / "cut.json", R"({"startedAt":"9999","id":)");
  // Complete JSON, but with a repeated key, which the strict reader refuses.
  testsupport::spill(dir() / "twice.json", R"({"startedAt":"9999","startedAt":"9998"})");

  auto history = session_history().value();
  ASSERT_EQ(history.size(), 100u);
  // s119 down to s020 remain. The twenty oldest and the undated session, which sorts after all
  // dated ones, fall past the cut.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(history[i]["id"], fmt::format("s{:03}", 119 - i));
}

TEST_F(StoreTest, HistoryPutsSessionsWithoutAStartLastInListingOrder) {
  fs::create_directories(dir());
  testsupport::spill(dir() / "a.json", R"({"startedAt":"2026-01-02"})");
  testsupport::spill(dir() / "b.json", R"(["a bare array"])");
  testsupport::spill(dir() / "c.json", R"({"startedAt":7})");
  testsupport::spill(dir() / "d.json", R"({"startedAt":"2026-01-03"})");

  // The expected order is read from the same kind of directory walk, since the file system decides
  // whether b or c comes first. The folder must not change between this walk and the history call.
  std::vector<Json> undated;
  for (const auto& e : fs::directory_iterator(dir())) {
    const auto name = e.path().filename().string();
    if (name == "b.json") undated.push_back(Json::array({"a bare array"}));
    // A numeric startedAt is treated like a missing one, and the bare array in b.json is still
    // returned as an entry.
    if (name == "c.json") undated.push_back({{"startedAt", 7}});
  }
  auto history = session_history().value();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["startedAt"], "2026-01-03");
  EXPECT_EQ(history[1]["startedAt"], "2026-01-02");
  EXPECT_EQ(history[2], undated[0]);
  EXPECT_EQ(history[3], undated[1]);
}

}  // namespace
