/*
 * Checks the opener against a fake tool that records its calls: what it was given, how its failure
 * is reported, and that refused addresses never reach it.
 */
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/env.h"
#include "tests/support/fake_tool.h"

namespace platform {
namespace {

class OpenerTest : public testsupport::IsolatedTest {
 protected:
  // Must be declared before opener, whose initializer reads the tool's path.
  testsupport::FakeTool tool{env.bin(), "xdg-open"};
  std::shared_ptr<Opener> opener = default_opener({.tool = tool.path().string()});
};

TEST_F(OpenerTest, TheAddressIsTheToolsOneArgumentUntouched) {
  // A shell would split this at the spaces or expand parts of it, so a single equal argument shows
  // that none was involved.
  const std::string address = "https://example.com/a b?q=$(id)&x='y'; echo *";
  ASSERT_TRUE(opener->open(address));
  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{address});
}

TEST_F(OpenerTest, AFailingOrMissingToolIsAnError) {
  tool.prints_to_stderr("xdg-open: no method available for opening 'x'\n").exits(3);
  auto failed = opener->open("https://example.com");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("exit status 3"), std::string::npos) << failed.error();

  auto missing = default_opener({.tool = (env.bin() / "absent").string()})->open("https://example.com");
  EXPECT_FALSE(missing);
}

TEST_F(OpenerTest, AnAddressThatLooksLikeAnOptionNeverRuns) {
  EXPECT_FALSE(opener->open("--help"));
  EXPECT_FALSE(opener->open(""));
  // An error alone could come from the tool; the empty record shows that it was never started.
  EXPECT_TRUE(tool.calls().empty());
}

}  // namespace
}  // namespace platform
