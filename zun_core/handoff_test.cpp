/*
 * Runs persona_get, handoff_link and open_zun2 against files in the fixture's folders and fake
 * platform services. The tests write their input with spill() or pack(), make the call and compare
 * the result; for the hand-off they also look at what the fakes recorded and at the end of the
 * log. Files and fakes stay as they are through a test, so the steps of the hand-off test build on
 * one another and their order matters.
 */
#include "zun_core/handoff.h"

#include <gtest/gtest.h>

#include "platform/testing/fakes.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "zun_core/folders.h"

namespace zun_core {
namespace {

namespace fs = std::filesystem;
using core::Json;

class HandoffTest : public testsupport::IsolatedTest {
 protected:
  // HandoffServices starts out with the platform's default services; all three are replaced so
  // that a test reaches neither the real clipboard nor an installed app.
  void SetUp() override {
    services.handlers = handlers;
    services.clipboard = clipboard;
    services.opener = opener;
  }
  void pack(const Json& value) {
    fs::create_directories(app_dir());
    testsupport::spill(app_dir() / "workspace-pack.json", core::dump_compact(value));
  }
  std::string log_text() const { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }

  // The fakes are shared with services, so a test can make them fail beforehand and read what they
  // recorded afterwards.
  std::shared_ptr<platform::FakeLinkHandlers> handlers = std::make_shared<platform::FakeLinkHandlers>();
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
  HandoffServices services;
};

TEST_F(HandoffTest, PersonaAsParsedOrNull) {
  const fs::path file = app_dir() / "zun/persona.local.json";
  EXPECT_EQ(persona_get(), nullptr) << "missing";
  // The last case is valid JSON, a string whose two quotes bring the file to kMaxPersonaBytes + 2
  // bytes, so only the size limit can make it null.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"", nullptr},
      {"{not json", nullptr},
      {R"(["a"])", Json::array({"a"})},
      {R"({"style":["brief"],"rules":[],"extra":{"k":1}})", {{"style", {"brief"}}, {"rules", Json::array()}, {"extra", {{"k", 1}}}}},
      {"\"" + std::string(kMaxPersonaBytes, 'x') + "\"", nullptr},
  };
  for (const auto& [bytes, expected] : cases) {
    testsupport::spill(file, bytes);
    EXPECT_EQ(persona_get(), expected) << bytes.substr(0, 40);
  }
}

TEST_F(HandoffTest, TheLinkEscapesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(handoff_link("agent-1.x_y~Z"), "grokbot://app/v1/agent?id=agent-1.x_y~Z");
  // The two bytes of the accented letter are encoded one by one, and a space becomes %20, not a
  // plus sign.
  EXPECT_EQ(handoff_link("a&b=c d/\xc3\xa9"), "grokbot://app/v1/agent?id=a%26b%3Dc%20d%2F%C3%A9");
}

TEST_F(HandoffTest, OpenInTheOrderOfItsChecks) {
  pack({{"agent", {{"name", "Ada"}}}});
  auto missing = open_zun2(services, "please research this");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Grok Bot isn\u2019t installed on this Mac, so I can\u2019t open Ada\u2019s chat. Install Grok Bot, then try again.");
  // The app is looked for before anything is copied, so the text given above must not have reached
  // the clipboard.
  EXPECT_TRUE(clipboard->copied().empty());
  EXPECT_TRUE(opener->opened().empty());

  handlers->install("grokbot");
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    auto unset = open_zun2(services, blank);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(), "Set up an agent handoff in your workspace first");
  }
  EXPECT_TRUE(clipboard->copied().empty());
  // Copying comes before the look-up of the agent id: the text arrives untrimmed although the call
  // ends in the id error, and the clipboard's own failure does not show.
  clipboard->fail_with("no display");
  EXPECT_EQ(open_zun2(services, "  keep my spaces ").error(), "Set up an agent handoff in your workspace first");
  EXPECT_EQ(clipboard->copied(), std::vector<std::string>{"  keep my spaces "});

  pack({{"agent", {{"name", "Ada"}}}, {"legacy", {{"handoffAgentId", "a&b=c"}}}});
  auto opened = open_zun2(services, std::nullopt);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(core::dump_compact(*opened), R"({"open":true,"url":"grokbot://app/v1/agent?id=a%26b%3Dc"})");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"grokbot://app/v1/agent?id=a%26b%3Dc"});
  EXPECT_TRUE(log_text().ends_with("[zun] hand to zun2 open ok=true\n")) << log_text();

  // The id is still set, so this call gets as far as the opener, whose own message is logged
  // nowhere in the last line and is not part of the answer.
  opener->fail_with("no handler answered");
  auto failed = open_zun2(services, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Couldn\u2019t open Ada\u2019s chat in Grok Bot.");
  EXPECT_TRUE(log_text().ends_with("[zun] hand to zun2 open ok=false\n")) << log_text();
}

}  // namespace
}  // namespace zun_core
