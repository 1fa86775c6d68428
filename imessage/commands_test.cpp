// The iMessage commands as the front end calls them, through the router on the in-memory
// shell backend.

#include "imessage/commands.h"

#include <gtest/gtest.h>

#include "dispatch/router.h"
#include "imessage/draft.h"
#include "imessage/settings.h"
#include "imessage/store.h"
#include "imessage/test_fixture.h"
#include "imessage/window.h"
#include "platform/testing/fakes.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"

namespace imessage {
namespace {

using core::Json;

// Runs the commands through the real router with AppleScript and the settings panes replaced by
// fakes, so no message leaves and no system page opens.
class CommandTest : public testsupport::IsolatedTest {
 protected:
  // The member initialisers below have already run here, so script and panes are set when they go
  // into Settings.
  CommandTest() {
    Settings s;
    s.applescript = script;
    s.panes = panes;
    set_settings(s);
  }
  ~CommandTest() override { set_settings(Settings{}); }

  // The outcome's value holds the result on success and the error text on failure, so tests
  // compare both through it.
  shelltest::Outcome call(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
    return app.call(command, std::move(args), label);
  }

  std::shared_ptr<platform::FakeAppleScript> script = std::make_shared<platform::FakeAppleScript>();
  std::shared_ptr<platform::FakeSettingsPanes> panes = std::make_shared<platform::FakeSettingsPanes>();
  dispatch::Router router{commands()};
  // The handler uses router, so router is declared first and outlives app.
  shelltest::TestApp app{[this](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};
};

TEST_F(CommandTest, TheLocalWindowOnly) {
  struct Case {
    std::string label;
    std::string url;
    const char* error;  // null: accepted
  };
  // Accepted are the tolvekos scheme on exactly localhost, and http or https on
  // tolvekos.localhost, where a port or capitals do not matter. Hosts that merely begin the same
  // way are refused, and so is the right address in a window with another label.
  const std::vector<Case> cases = {
      {"main", "tolvekos://localhost/index.html", nullptr},
      {"main", "tolvekos://localhost", nullptr},
      {"main", "http://tolvekos.localhost:8080/x?y#z", nullptr},
      {"main", "https://TOLVEKOS.localhost/", nullptr},
      {"main", "https://example.com/", kNotLocalWindow},
      {"main", "tolvekos://localhost.evil/", kNotLocalWindow},
      {"main", "http://tolvekos.localhost.evil/", kNotLocalWindow},
      {"main", "http://localhost/", kNotLocalWindow},
      {"main", "not a url", kNotLocalWindow},
      {"main", "", kCannotVerifyWindow},
      {"browser-pane", "tolvekos://localhost/index.html", kNotLocalWindow},
  };
  for (const auto& c : cases) {
    auto view = app.view(c.label);
    view->set_url(c.url);
    auto checked = local_window(view);
    // An accepted window yields an empty string here, so a wrong acceptance fails the comparison
    // instead of reading an error that does not exist.
    if (c.error)
      EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.label << " " << c.url;
    else
      EXPECT_TRUE(checked) << c.label << " " << c.url << ": " << checked.error();
  }
  EXPECT_EQ(local_window(nullptr).error(), kCannotVerifyWindow);
}

TEST_F(CommandTest, EveryCommandChecksItsCallerFirst) {
  app.view("main")->set_url("https://example.com/");
  // The arguments are well formed, so a refusal can come only from the window check and not from
  // argument parsing.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"imessage_sync", Json::object()},
      {"imessage_messages", {{"chatId", "imessage-1"}}},
      {"imessage_send", {{"chatId", "imessage-1"}, {"text", "hi"}}},
      {"imessage_local_draft", {{"context", Json::array()}, {"instruction", "x"}}},
      {"imessage_probe_access", Json::object()},
      {"imessage_request_permissions", Json::object()},
      {"imessage_open_automation_settings", Json::object()},
  };
  for (const auto& [command, args] : calls) {
    auto out = call(command, args);
    EXPECT_FALSE(out.ok) << command;
    EXPECT_EQ(out.value, kNotLocalWindow) << command;
  }
  // The error alone would not show the order; no script run and no pane opened shows that the
  // check came before the work.
  EXPECT_TRUE(script->programs().empty());
  EXPECT_TRUE(panes->opened().empty());
}

TEST_F(CommandTest, ReadingSendingAndTheProbe) {
  // No database file exists yet: the probe answers false, while sync returns an error.
  EXPECT_EQ(call("imessage_probe_access").value, false);
  EXPECT_EQ(call("imessage_sync").value, kCannotOpen);
  {
    // The store closes at the end of this block, before the commands open the same file.
    testing::MessagesStore store(chat_db_path());
    const auto chat = store.chat("iMessage;-;+15550100", "+15550100");
    store.message(chat, {.text = "hello", .date = std::int64_t{700'000'000}});
  }
  EXPECT_EQ(call("imessage_probe_access").value, true);
  EXPECT_EQ(call("imessage_sync").value["chats"][0]["lastPreview"], "hello");
  // The stored date counts seconds from 1 January 2001 UTC, and 700,000,000 seconds later is 8
  // March 2023, 20:26:40.
  EXPECT_EQ(call("imessage_messages", {{"chatId", "imessage-1"}}).value[0]["at"], "2023-03-08T20:26:40+00:00");
  EXPECT_EQ(call("imessage_messages", {{"chatId", "imessage-0"}}).value, kSelectConversation);
  // A wrong JSON type is refused while the arguments are read, before the command's own code runs.
  EXPECT_EQ(call("imessage_messages", {{"chatId", 1}}).value,
            "invalid args `chatId` for command `imessage_messages`: invalid type: integer `1`, expected a string");

  EXPECT_EQ(call("imessage_send", {{"chatId", "imessage-1"}, {"text", "hi"}}).value["text"], "hi");
  ASSERT_EQ(script->programs().size(), 1u);
  // Each failing step has its own message; the detail, such as "no pipe", does not reach the front
  // end.
  script->answer(std::unexpected(platform::ScriptFailure{platform::ScriptStep::input, "no pipe"}));
  EXPECT_EQ(call("imessage_send", {{"chatId", "imessage-1"}, {"text", "hi"}}).value, "Messages automation input unavailable");
  script->answer(std::unexpected(platform::ScriptFailure{platform::ScriptStep::wait, "lost"}));
  EXPECT_EQ(call("imessage_send", {{"chatId", "imessage-1"}, {"text", "hi"}}).value, "Could not finish Messages automation");
}

TEST_F(CommandTest, SettingsPanes) {
  EXPECT_EQ(call("imessage_request_permissions").value, true);
  EXPECT_EQ(call("imessage_open_automation_settings").value, true);
  EXPECT_EQ(panes->opened(), (std::vector<platform::SettingsPane>{platform::SettingsPane::full_disk_access,
                                                                  platform::SettingsPane::automation}));
  panes->fail_with("no");
  EXPECT_EQ(call("imessage_request_permissions").value, kCannotOpenFullDiskAccess);
  EXPECT_EQ(call("imessage_open_automation_settings").value, kCannotOpenAutomation);

  set_settings(Settings{});  // the Linux default has no such pages
  EXPECT_EQ(call("imessage_request_permissions").value, kCannotOpenFullDiskAccess);
  EXPECT_EQ(call("imessage_open_automation_settings").value, kCannotOpenAutomation);
}

TEST_F(CommandTest, DraftArguments) {
  // One bad element spoils the whole list, and the message names its type and value but not its
  // place.
  EXPECT_EQ(call("imessage_local_draft", {{"context", {"a", 5}}, {"instruction", "x"}}).value,
            "invalid args `context` for command `imessage_local_draft`: invalid type: integer `5`, expected a string");
  // 4,001 bytes is one over the instruction limit, which is checked before Ollama is contacted, so
  // this fixture needs no server.
  EXPECT_EQ(call("imessage_local_draft", {{"context", Json::array({"a"})}, {"instruction", std::string(4001, 'x')}}).value,
            kShorterConversation);
}

}  // namespace
}  // namespace imessage
