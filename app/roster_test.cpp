/*
 * Writes roster files into the isolated home and checks which of the three answers comes back. The
 * fixture's path has to match the workspace folder that agents_roster_read resolves by itself,
 * since the tests pass it no path.
 */
#include "app/roster.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/env.h"

namespace app {
namespace {

using core::Json;

class RosterTest : public testsupport::IsolatedTest {
 protected:
  std::filesystem::path sync = env.home() / "Library/Application Support/com.velmarix.tolvekos/sync";
  // Built from sync, so it must stay declared after it: members initialize in declaration order.
  std::filesystem::path path = sync / "agents-roster.json";
  void put(std::string_view text) {
    std::filesystem::create_directories(sync);
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(RosterTest, MissingOnlyWhenTheFileDoesNotExist) {
  EXPECT_EQ(agents_roster_read(), Json({{"missing", true}}));  // no sync folder either
  // Opening a folder read-only succeeds and only the read fails, so this reaches null by another
  // way than a missing file.
  std::filesystem::create_directories(path);                 // a folder in its place
  EXPECT_EQ(agents_roster_read(), nullptr);
}

TEST_F(RosterTest, ValidRostersComeBackWhole) {
  const Json doc = {{"schema", "tolvekos.roster.v1"}, {"agents", Json::array()}, {"updatedAt", "now"}};
  put(core::dump_compact(doc));
  EXPECT_EQ(agents_roster_read(), Json({{"data", doc}}));
}

TEST_F(RosterTest, AnythingElseIsNull) {
  for (const char* text : {R"({"schema":"tolvekos.roster.v2","agents":[]})", R"({"agents":[]})",
                           R"({"schema":"tolvekos.roster.v1","agents":{}})", R"({"schema":"tolvekos.roster.v1"})",
                           R"([])", "{broken", ""}) {
    put(text);
    EXPECT_EQ(agents_roster_read(), nullptr) << text;
  }
}

TEST_F(RosterTest, TheSizeLimitIsExact) {
  const std::string head = R"({"schema":"tolvekos.roster.v1","agents":[],"pad":")", tail = "\"}";
  // Head, padding and tail add up to exactly 1048576 bytes, which is still accepted; the second
  // file has one x more.
  put(head + std::string(kMaxRosterBytes - head.size() - tail.size(), 'x') + tail);
  EXPECT_TRUE(agents_roster_read().contains("data"));
  put(head + std::string(kMaxRosterBytes - head.size() - tail.size() + 1, 'x') + tail);
  EXPECT_EQ(agents_roster_read(), nullptr);
}

}  // namespace
}  // namespace app
