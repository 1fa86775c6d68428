#include "zun_core/selftest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/env.h"

namespace zun_core {
namespace {

class SelftestTest : public testsupport::IsolatedTest {
 protected:
  std::string log_text() const {
    std::ifstream in(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

TEST_F(SelftestTest, ArmingSetsTheFlagAndLogsThePhraseQuoted) {
  EXPECT_FALSE(SELFTEST.load());
  selftest("say \"hi\"\\\nnow");
  EXPECT_TRUE(SELFTEST.load());
  EXPECT_NE(log_text().find(" [zun] selftest armed phrase=\"say \\\"hi\\\"\\\\\\nnow\"\n"), std::string::npos)
      << log_text();
}

TEST_F(SelftestTest, AnEmptyPhraseIsQuotedToo) {
  selftest("");
  EXPECT_NE(log_text().find(" [zun] selftest armed phrase=\"\"\n"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace zun_core
