// The mail commands in the real program, headless, with no connected account and no Ollama.

#include <gtest/gtest.h>

#include "tests/support/env.h"
#include "tests/support/program.h"

namespace quil_mail {
namespace {

// Each call here ends before it needs a token or a model, so an isolated environment without
// accounts is enough.
TEST(MailProgram, CommandsWithoutAccounts) {
  testsupport::IsolatedEnv env;
  testsupport::Program program(env);
  auto answer = [&](const char* command, core::Json args) {
    const core::Json reply = program.call(command, std::move(args));
    // Picks the field that matches ok. A missing one becomes null, so the comparison fails with a
    // readable message instead of throwing.
    return reply.value(reply.value("ok", false) ? "value" : "error", core::Json());
  };

  EXPECT_EQ(answer("quil_mail_list", {{"folder", "inbox"}}),
            core::Json::parse(R"({"accounts":[],"messages":[],"cursors":{},"errors":[]})"));
  EXPECT_EQ(answer("quil_mail_list", core::Json::object()),
            "invalid args `folder` for command `quil_mail_list`: command quil_mail_list missing required key folder");
  // The array form of a cursor needs three texts, and this has two.
  EXPECT_EQ(answer("quil_mail_list", {{"folder", "inbox"}, {"cursors", core::Json::array({core::Json::array({"google", "a@x"})})}}),
            "invalid args `cursors` for command `quil_mail_list`: invalid length 2, expected a mail cursor of 3 texts");

  const core::Json message = {{"provider", "google"}, {"account", "a@example.com"}, {"id", "m1"}};
  auto send = [&](core::Json body, bool confirmed) {
    core::Json args = message;
    args["body"] = std::move(body);
    args["confirmed"] = confirmed;
    return answer("quil_mail_send", args);
  };
  EXPECT_EQ(send("hi", false), "Press Send to approve this reply.");
  EXPECT_EQ(send(" \n ", true), "Write a reply first.");
  // One byte above the limit of 1,000,000.
  EXPECT_EQ(send(std::string(1'000'001, 'x'), true), "Reply is too large.");

  core::Json action = message;
  // Provider names are case-sensitive, and this check precedes the account lookup, so the
  // unconnected account doesn't matter.
  action["provider"] = "Google";
  action["action"] = "archive";
  EXPECT_EQ(answer("quil_mail_action", action), "Unsupported mail provider.");

  core::Json zun = message;
  zun["mode"] = "Summarize";
  EXPECT_EQ(answer("quil_mail_zun", zun), "Unknown Your agent action.");

  // Also checks that the refused calls left the program able to end normally; its error output is
  // shown if not.
  const auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
}  // namespace quil_mail
