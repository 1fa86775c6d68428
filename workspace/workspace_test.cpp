/*
 * Exercises the workspace functions on real files below the test environment's home folder. The
 * fixture plants raw files and reads raw bytes back without going through the code under test, so
 * results can be compared with what is really on disk. Refused or failed saves are checked by
 * comparing the stored bytes before and after, and by counting directory entries to catch a
 * leftover temporary.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/files.h"
#include "tests/support/env.h"

namespace workspace {
namespace {

using core::Json;

class WorkspaceTest : public testsupport::IsolatedTest {
 protected:
  // Spelled out here instead of calling dir(), so that a changed location fails the tests.
  std::filesystem::path folder() const { return env.home() / "Library/Application Support/com.velmarix.tolvekos"; }
  std::filesystem::path pack_path() const { return folder() / "workspace-pack.json"; }

  // Skips all validation, which lets a test plant broken or incomplete documents. The stream is a
  // temporary, closed at the end of its statement, so the text is in the file before the next call
  // reads it.
  void put(const std::filesystem::path& relative, std::string_view text) {
    std::filesystem::create_directories((folder() / relative).parent_path());
    std::ofstream(folder() / relative, std::ios::binary) << text;
  }
  // A missing file gives an empty string, not a failure.
  std::string stored() const {
    std::ifstream in(pack_path(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Counts every entry, folders included; the folder must exist, or the iterator throws.
  std::size_t files_in_folder() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder())) ++n;
    return n;
  }
  // The smallest document that write_pack accepts, provided the name is a string.
  static Json with_name(Json name) {
    return {{"version", 1}, {"agent", {{"name", std::move(name)}}}, {"projects", Json::array()}};
  }
};

TEST_F(WorkspaceTest, FolderFollowsHome) {
  EXPECT_EQ(dir(), folder());
  unsetenv("HOME");
  EXPECT_EQ(dir(), std::filesystem::path("Library/Application Support/com.velmarix.tolvekos"));
  // The byte 0xff cannot occur in UTF-8, so this HOME is set but treated like an unset one.
  setenv("HOME", "/home/\xff", 1);
  EXPECT_EQ(dir(), std::filesystem::path("Library/Application Support/com.velmarix.tolvekos"));
}

TEST_F(WorkspaceTest, SetThenGetRoundTripsSortedPrettyAndPrivate) {
  // The keys are deliberately out of order, so the stored text below can show the sorting.
  auto pack = core::parse_strict(
      R"({"version":1,"projects":[{"id":"p","parts":[]}],"legacy":{"z":{},"a":1},"agent":{"name":"Ada"}})");
  ASSERT_TRUE(pack);
  ASSERT_EQ(pack_set(*pack), true);
  // Pins the exact bytes: sorted keys, two spaces of indentation, empty containers on one line and
  // no final newline.
  EXPECT_EQ(stored(),
            "{\n  \"agent\": {\n    \"name\": \"Ada\"\n  },\n  \"legacy\": {\n    \"a\": 1,\n    \"z\": {}\n  },\n"
            "  \"projects\": [\n    {\n      \"id\": \"p\",\n      \"parts\": []\n    }\n  ],\n  \"version\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(pack_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pack_get(), *pack);
  EXPECT_EQ(files_in_folder(), 1u);  // no temporary left behind
}

TEST_F(WorkspaceTest, InvalidPacksAreRefusedAndTheOldOneStays) {
  ASSERT_TRUE(pack_set(with_name("Ada")));
  const std::string before = stored();
  // Covers a version that is a float, a string or 2, then a missing agent, a name that is a
  // number, an agent that is a string, projects that are an object, and two documents that are not
  // objects.
  const char* refused[] = {
      R"({"version":1.0,"agent":{"name":"A"},"projects":[]})", R"({"version":"1","agent":{"name":"A"},"projects":[]})",
      R"({"version":2,"agent":{"name":"A"},"projects":[]})",   R"({"version":1,"projects":[]})",
      R"({"version":1,"agent":{"name":5},"projects":[]})",     R"({"version":1,"agent":"Ada","projects":[]})",
      R"({"version":1,"agent":{"name":"A"},"projects":{}})",   R"([1])",
      R"(null)",
  };
  for (const char* text : refused) {
    auto pack = core::parse_strict(text);
    // Each text must parse, so that the refusal comes from the shape check and not from the
    // parser.
    ASSERT_TRUE(pack) << text;
    auto result = pack_set(*pack);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), kInvalidPack) << text;
  }
  EXPECT_EQ(stored(), before);
}

TEST_F(WorkspaceTest, TheSizeLimitCountsTheWrittenForm) {
  Json pack = with_name("");
  pack["pad"] = "";
  // Measured with the "pad" member already present but empty, so its key, quotes and indentation
  // are counted. Each 'x' then adds exactly one byte: kMaxPackBytes - base of them reach 4194304
  // bytes, and one more gives 4194305, which is refused.
  const std::size_t base = core::dump_pretty(pack).size();
  pack["pad"] = std::string(kMaxPackBytes - base, 'x');
  ASSERT_EQ(core::dump_pretty(pack).size(), kMaxPackBytes);
  ASSERT_TRUE(pack_set(pack));
  const std::string before = stored();
  pack["pad"] = std::string(kMaxPackBytes - base + 1, 'x');
  auto result = pack_set(pack);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPackTooLarge);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(WorkspaceTest, SaveFailuresKeepTheStoredPack) {
  ASSERT_TRUE(pack_set(with_name("Ada")));
  const std::string before = stored();
  // A folder where the pack should go: the rename fails and the temporary is removed.
  std::filesystem::path blocked = env.root() / "blocked";
  // The extra "inside" folder keeps the blocking folder from being empty.
  std::filesystem::create_directories(blocked / "workspace-pack.json" / "inside");
  auto result = write_pack(blocked, with_name("Bo"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCannotSave);
  // The one entry left is the blocking folder itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(blocked), {}), 1);
  // A file where the folder should be.
  std::ofstream(env.root() / "plain") << "x";
  // A folder cannot be created below a regular file, so this fails before a temporary is opened.
  result = write_pack(env.root() / "plain" / "sub", with_name("Bo"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCannotCreateFolder);
  EXPECT_EQ(stored(), before);
}

TEST_F(WorkspaceTest, AgentNameAndText) {
  // Surrounding spaces are kept in a usable name, while blank, empty and non-string names give the
  // default.
  struct Case {
    Json name;
    std::string expected;
  } cases[] = {
      {"Ada", "Ada"}, {"  Ada  ", "  Ada  "}, {"   ", "Your agent"}, {"", "Your agent"}, {5, "Your agent"},
  };
  EXPECT_EQ(agent_name(), "Your agent");  // no pack
  for (const auto& c : cases) {
    // This document has no version or projects: agent_name reads it without the checks made on
    // saving.
    put("workspace-pack.json", core::dump_compact(Json{{"agent", {{"name", c.name}}}}));
    EXPECT_EQ(agent_name(), c.expected) << c.name;
  }
  put("workspace-pack.json", core::dump_compact(with_name("Ada")));
  // Both spellings become "Ada", but the capitalised "Your agent" does not match and stays.
  EXPECT_EQ(agent_text("Ask {agent} or your agent; Your agent stays."), "Ask Ada or Ada; Your agent stays.");
  // Traced: "{agent}!" becomes "your agent two!", and replacing the "your agent" in that gives
  // "your agent two two!".
  put("workspace-pack.json", core::dump_compact(with_name("your agent two")));
  // The second replacement reaches into a name the first one put in.
  EXPECT_EQ(agent_text("{agent}!"), "your agent two two!");
  // An array is valid JSON, so pack() returns it unchanged, while the name lookup finds no agent
  // in it.
  put("workspace-pack.json", "[]");
  EXPECT_EQ(agent_name(), "Your agent");
  EXPECT_EQ(pack(), Json::array());
  put("workspace-pack.json", "{not json");
  EXPECT_EQ(pack(), nullptr);
}

TEST_F(WorkspaceTest, SettingsAndTheSyncInbox) {
  auto with_legacy = [](Json legacy) {
    Json pack = with_name("Ada");
    pack["legacy"] = std::move(legacy);
    return core::dump_compact(pack);
  };
  const auto fallback = folder() / "sync/inbox.json";
  EXPECT_EQ(sync_inbox(), fallback);
  // The tilde is not expanded, a value of two spaces still counts as set, and a number does not.
  put("workspace-pack.json", with_legacy({{"syncInbox", "~/in.json"}, {"reviewRoot", "  "}, {"n", 5}}));
  EXPECT_EQ(sync_inbox(), std::filesystem::path("~/in.json"));
  EXPECT_EQ(setting("reviewRoot"), "  ");
  EXPECT_EQ(setting("n"), std::nullopt);
  EXPECT_EQ(setting("missing"), std::nullopt);
  // An empty string and a value that is not a string both lead back to the default path.
  for (const Json& inbox : {Json(""), Json(7)}) {
    put("workspace-pack.json", with_legacy({{"syncInbox", inbox}}));
    EXPECT_EQ(sync_inbox(), fallback) << inbox;
  }
  put("workspace-pack.json", with_legacy("not an object"));
  EXPECT_EQ(setting("syncInbox"), std::nullopt);
}

TEST_F(WorkspaceTest, AFirstPackComesFromACompletedSetupFlag) {
  put("setup-complete.json", R"({"completed":true,"completedAt":"x","state":{"assistantName":"Ada"}})");
  // No avatar is expected, since neither the flag nor a persona file supplies one.
  const Json expected = {{"version", 1}, {"agent", {{"name", "Ada"}}}, {"projects", Json::array()}};
  EXPECT_EQ(pack_get(), expected);
  // Reading the file again shows that the first pack was saved, not just returned.
  EXPECT_EQ(pack(), expected);
  // From now on the stored pack counts, not the flag.
  put("setup-complete.json", R"({"completed":true,"state":{"assistantName":"Bo"}})");
  EXPECT_EQ(pack_get(), expected);
}

TEST_F(WorkspaceTest, FirstPackNameAndAvatarRules) {
  // The rows cover, in order, setups not marked complete with a real true, an empty flag name that
  // blocks the persona's, no name at all, the persona's name as a fallback, and the persona's
  // avatar winning over the flag's unless its file is unparsable.
  struct Case {
    const char* flag;
    const char* persona;  // nullptr: no file
    Json expected;        // null: nothing built and nothing written
  } cases[] = {
      {R"({"completed":false,"state":{"assistantName":"Ada"}})", nullptr, nullptr},
      {R"({"state":{"assistantName":"Ada"}})", nullptr, nullptr},
      {R"({"completed":"true","state":{"assistantName":"Ada"}})", nullptr, nullptr},
      {R"({"completed":true,"state":{"assistantName":""}})", R"({"name":"Per"})", nullptr},
      {R"({"completed":true,"state":{}})", nullptr, nullptr},
      {R"({"completed":true,"state":{}})", R"({"name":"Per","avatar":null})",
       {{"name", "Per"}, {"avatar", nullptr}}},
      {R"({"completed":true,"state":{"assistantName":5}})", R"({"name":"Per"})", {{"name", "Per"}}},
      {R"({"completed":true,"state":{"assistantName":"Ada","assistantAvatar":"a.png"}})", R"({"avatar":{"e":1}})",
       {{"name", "Ada"}, {"avatar", {{"e", 1}}}}},
      {R"({"completed":true,"state":{"assistantName":"Ada","assistantAvatar":"a.png"}})", "{broken",
       {{"name", "Ada"}, {"avatar", "a.png"}}},
  };
  for (const auto& c : cases) {
    // A pack saved by the previous row would otherwise be returned before the new flag was looked
    // at.
    std::filesystem::remove_all(folder());
    put("setup-complete.json", c.flag);
    if (c.persona) put("zun/persona.local.json", c.persona);
    auto got = pack_get();
    // Having nothing to build is a success that holds null, not an error.
    ASSERT_TRUE(got) << c.flag;
    if (c.expected.is_null()) {
      EXPECT_EQ(*got, nullptr) << c.flag;
      EXPECT_FALSE(std::filesystem::exists(pack_path())) << c.flag;
    } else {
      EXPECT_EQ((*got)["agent"], c.expected) << c.flag;
      EXPECT_EQ(pack(), *got) << c.flag;
    }
  }
}

TEST_F(WorkspaceTest, AnUnparsablePackIsLeftAloneWithoutACompletedSetup) {
  put("workspace-pack.json", "{broken");
  EXPECT_EQ(pack_get(), nullptr);
  EXPECT_EQ(stored(), "{broken");
  // With the flag complete, the same unparsable file no longer stops a first pack from being saved
  // over it.
  put("setup-complete.json", R"({"completed":true,"state":{"assistantName":"Ada"}})");
  EXPECT_EQ((*pack_get())["agent"]["name"], "Ada");  // replaced by a first pack
}

}  // namespace
}  // namespace workspace
