/*
 * Checks which links an edition accepts, how the pending slot behaves, and what an incoming
 * deep-link payload sets off. The fixture's TestApp records emitted events, and its main queue
 * runs only when a test asks, so posted window requests wait until then. The slot itself belongs
 * to the process and not to the app, which is why the fixture clears it around each test.
 */
#include "os/deep_link.h"

#include <gtest/gtest.h>

#include "config/edition.h"
#include "os/commands.h"
#include "shell/testing/test_backend.h"

namespace os {
namespace {

using core::OrderedJson;

class DeepLinkTest : public ::testing::Test {
 protected:
  // A link left over from another test would otherwise be taken as this one's.
  void SetUp() override { (void)take_pending_link(); }
  void TearDown() override { (void)take_pending_link(); }

  // Runs the posted window requests and answers how many qv-deeplink events went out.
  std::vector<shell::Event> deeplink_events() {
    app.handle().main_queue().run_pending();
    return app.rec->events_named(kDeepLinkEvent);
  }

  shelltest::TestApp app;
};

// Acceptance works on the parsed URL and not on the raw text, so an upper-case scheme and a
// leading space pass. The scheme must match as a whole: "tolvekosx" is refused, and so is a bare
// "tolvekos", which has no colon and is no URL.
TEST(EditionTest, AcceptsOnlyItsOwnSchemeAfterUrlParsing) {
  using config::Edition;
  struct Case {
    Edition edition;
    const char* link;
    bool accepted;
  } cases[] = {
      {Edition::main, "tolvekos://settings", true},
      {Edition::main, "TOLVEKOS://settings", true},
      {Edition::main, " tolvekos:files", true},
      {Edition::main, "dravik://settings", false},
      {Edition::main, "https://example.com/", false},
      {Edition::main, "mailto:ada@example.com", false},
      {Edition::main, "not a url", false},
      {Edition::main, "tolvekos", false},
      {Edition::main, "tolvekos://host:99999/", false},  // the parse fails
      {Edition::main, "tolvekos://a b/", false},
      {Edition::main, "tolvekosx://settings", false},
      {Edition::dravik, "dravik://settings", true},
      {Edition::dravik, "tolvekos://settings", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::accepts_link(c.edition, c.link), c.accepted) << c.link;
}

TEST_F(DeepLinkTest, TheSlotHoldsTheLatestAcceptedLinkUntilTaken) {
  set_pending_link("tolvekos://settings");
  set_pending_link("tolvekos://files");
  set_pending_link("mailto:ada@example.com");  // dropped, the slot keeps its link
  EXPECT_EQ(take_pending_link(), "tolvekos://files");
  EXPECT_EQ(take_pending_link(), std::nullopt);
  set_pending_link("TOLVEKOS://Settings");
  EXPECT_EQ(take_pending_link(), "tolvekos://Settings");  // the normalized form
}

TEST_F(DeepLinkTest, QvTakeLinkAnswersOnceThenNull) {
  // Depends on the order of the table; the assertion below stops the test if another row has moved
  // to the front.
  dispatch::Command row = commands().at(0);
  ASSERT_EQ(row.name, "qv_take_link");
  set_pending_link("tolvekos://review");
  // Runs the row's own glue, so the test covers the conversion of the answer to JSON as well as
  // the slot.
  auto handler = [row](shell::AppHandle& a, shell::Invoke& call) {
    if (call.command != row.name) return false;
    row.glue(a, call);
    return true;
  };
  shelltest::TestApp with_command(handler);
  with_command.view("main");
  auto first = with_command.call("qv_take_link");
  auto second = with_command.call("qv_take_link");
  EXPECT_EQ(first.value, OrderedJson("tolvekos://review"));
  // An empty slot is a successful call with a null value.
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.value, OrderedJson(nullptr));
}

TEST_F(DeepLinkTest, AnEventStoresOnlyItsFirstLinkAndRaisesTheEvent) {
  app.view("main");
  handle_deep_link(app.handle(), OrderedJson::array({"tolvekos://settings", "tolvekos://files"}));
  auto events = deeplink_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, OrderedJson("tolvekos://settings"));
  EXPECT_EQ(take_pending_link(), "tolvekos://settings");
}

TEST_F(DeepLinkTest, ForeignOrUnreadablePayloadsChangeNothing) {
  app.view("main");
  set_pending_link("tolvekos://needs");
  // The first payload has an acceptable link in second place, which must not be tried once the
  // first is refused. The others are an empty array, a bare text, a number in the array and null.
  for (const auto& payload : {OrderedJson::array({"mailto:ada@example.com", "tolvekos://files"}), OrderedJson::array(),
                              OrderedJson("tolvekos://files"), OrderedJson::array({5}), OrderedJson(nullptr)})
    handle_deep_link(app.handle(), payload);
  EXPECT_TRUE(deeplink_events().empty());
  EXPECT_EQ(take_pending_link(), "tolvekos://needs");
}

TEST_F(DeepLinkTest, WithoutTheMainWindowTheLinkIsStillStoredAndAnnounced) {
  // No view is made here, so the window requests are skipped, while the link is still stored and
  // the event still raised.
  bool heard = false;
  app.handle().listen(kDeepLinkEvent, [&](const shell::Event& e) { heard = e.payload == "tolvekos://tasks"; });
  handle_deep_link(app.handle(), OrderedJson::array({"tolvekos://tasks"}));
  app.handle().main_queue().run_pending();
  EXPECT_TRUE(heard);
  EXPECT_EQ(take_pending_link(), "tolvekos://tasks");
}

}  // namespace
}  // namespace os
