// The iMessage commands in the real program, headless, with a Messages database under HOME.

#include <gtest/gtest.h>

#include "imessage/store.h"
#include "imessage/test_fixture.h"
#include "tests/support/env.h"
#include "tests/support/program.h"

namespace imessage {
namespace {

// One run of the program serves all these calls, so the database that appears halfway must be
// picked up without a restart.
TEST(MessagesProgram, ReadSendAndAccess) {
  testsupport::IsolatedEnv env;
  const auto db = env.home() / "Library/Messages/chat.db";
  testsupport::Program program(env);
  // Gives the value or the error text; a reply without ok is read as a failure.
  auto answer = [&](const char* command, core::Json args = core::Json::object()) {
    const core::Json reply = program.call(command, std::move(args));
    return reply.value(reply.value("ok", false) ? "value" : "error", core::Json());
  };

  EXPECT_EQ(answer("imessage_probe_access"), false);
  EXPECT_EQ(answer("imessage_sync"), kCannotOpen);
  {
    testing::MessagesStore store(db);
    const auto ann = store.handle("+15550100");
    const auto chat = store.chat("iMessage;-;+15550100", "+15550100", "Ann");
    store.join(chat, ann);
    store.message(chat, {.text = "Your code is 482913", .date = std::int64_t{700'000'000}, .handle = ann});
  }
  EXPECT_EQ(answer("imessage_probe_access"), true);
  const core::Json sync = answer("imessage_sync");
  ASSERT_TRUE(sync.is_object()) << sync;
  EXPECT_EQ(sync["chats"][0]["title"], "Ann");
  // The code is stored in full and redacted only when it is read.
  EXPECT_EQ(sync["chats"][0]["lastPreview"], "Your code is [REDACTED CODE]");
  const core::Json messages = answer("imessage_messages", {{"chatId", "imessage-1"}});
  ASSERT_TRUE(messages.is_array()) << messages;
  // The chat is named Ann, but the sender is known here only by handle, so the number is shown.
  EXPECT_EQ(messages[0]["from"]["displayName"], "+15550100");

  // The chat was found and the script built by this point; what fails is starting the runner.
  EXPECT_EQ(answer("imessage_send", {{"chatId", "imessage-1"}, {"text", "On my way"}}),
            "Could not start Messages automation");
  EXPECT_EQ(answer("imessage_request_permissions"), "Could not open Full Disk Access settings");

  const auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
}  // namespace imessage
