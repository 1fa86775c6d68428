// The mail commands as the front end calls them, through the router on the in-memory shell
// backend, against the Gmail and Graph double and an Ollama double.

#include "quil_mail/commands.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/text.h"
#include "dispatch/router.h"
#include "quil_mail/request.h"
#include "quil_mail/settings.h"
#include "quil_mail/summary.h"
#include "quil_mail/threads.h"
#include "quil_mail/test_fixture.h"
#include "shell/testing/test_backend.h"
#include "tests/support/files.h"
#include "tests/support/ollama_double.h"
#include "workspace/workspace.h"

namespace quil_mail {
namespace {

using namespace std::chrono_literals;
using core::Json;
using platform::MemoryKeychain;
using testing::gmail_message;
using testing::gmail_part;
using testing::graph_message;

// Calls travel as in the program: TestApp hands the command to the router, which converts the
// arguments and runs the entry from commands(). Only the provider and Ollama at the far end are
// doubles.
class CommandTest : public testing::MailTest {
 protected:
  // Members are built before this body runs, so the double already has its address. Only the
  // Ollama fields change; the other settings stay as MailTest left them.
  CommandTest() {
    Settings s = *settings();
    s.ollama_base = ollama.base_url();
    s.ollama_tags_timeout = 5s;
    s.ollama_chat_timeout = 5s;
    set_settings(s);
  }

  shelltest::Outcome call(const std::string& command, Json args) { return app.call(command, std::move(args)); }
  // Uses EXPECT because gtest's ASSERT needs a void function. An unexpected success is thus
  // reported and its value still returned, and a value that isn't text comes back as its dump.
  std::string error(const std::string& command, Json args) {
    auto out = call(command, std::move(args));
    EXPECT_FALSE(out.ok) << out.value.dump();
    return out.value.is_string() ? out.value.get<std::string>() : out.value.dump();
  }
  // Passes the value through text and back, so tests compare parsed JSON whatever type the shell's
  // reply holds.
  Json ok(const std::string& command, Json args) {
    auto out = call(command, std::move(args));
    EXPECT_TRUE(out.ok) << out.value.dump();
    return Json::parse(out.value.dump());
  }
  static Json google(const std::string& id) {
    return {{"provider", "google"}, {"account", testing::kGoogleAccount}, {"id", id}};
  }
  static Json microsoft(const std::string& id) {
    return {{"provider", "microsoft"}, {"account", testing::kMicrosoftAccount}, {"id", id}};
  }
  // Takes args by value, so the caller's object keeps its content; a key found in both takes the
  // value from more.
  static Json with(Json args, const Json& more) {
    args.update(more);
    return args;
  }

  testsupport::OllamaDouble ollama;
  // Declared before app, whose handler uses it through this, so the router is built first and
  // destroyed last.
  dispatch::Router router{commands()};
  shelltest::TestApp app{[this](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};
};

// ---- quil_mail_list ----

TEST_F(CommandTest, ListWithoutAccountsIsEmpty) {
  // Compares the dumped text, which also fixes the key order and shows that empty cursors are an
  // object, not a list or null.
  EXPECT_EQ(call("quil_mail_list", {{"folder", "inbox"}}).value.dump(),
            R"({"accounts":[],"messages":[],"cursors":{},"errors":[]})");
}

TEST_F(CommandTest, ListMergesAccountsRedactsThenSortsNewestFirst) {
  connect_google();
  connect_microsoft();
  // 1700000000000 ms is 2023-11-14T22:13:20 UTC, the very instant given to g1 below, so the two
  // tie. m1 comes first because the Google account is listed first.
  provider.add_gmail(gmail_message("m1", "t1", "Your login code is 123456", "1700000000000", {"INBOX", "UNREAD"}));
  provider.add_gmail(gmail_message("m2", "t2", "Older", "1600000000000", {"INBOX", "STARRED"}));
  provider.add_graph(graph_message("g1", "c1", "Same time", "2023-11-14T22:13:20+00:00"));
  // A date that looks like a card number is masked before sorting. Sorted raw, "4111" would also
  // beat "2023", so the expected order alone doesn't prove which step ran first.
  provider.add_graph(graph_message("g2", "c2", "Odd date", "4111 1111 1111 1111"));

  const Json page = ok("quil_mail_list", {{"folder", "inbox"}});
  EXPECT_EQ(page["accounts"], Json::parse(R"([{"provider":"google","email":"ada@example.com"},
                                               {"provider":"microsoft","email":"bob@contoso.com"}])"));
  std::vector<std::string> order;
  for (const auto& m : page["messages"]) order.push_back(m["id"]);
  // The masked date "[REDACTED CARD]" sorts first; equal dates keep the account order.
  EXPECT_EQ(order, (std::vector<std::string>{"g2", "m1", "g1", "m2"}));
  EXPECT_EQ(page["messages"][1]["subject"], "Your login code is [REDACTED CODE]");
  EXPECT_EQ(page["messages"][1]["unread"], true);
  EXPECT_EQ(page["messages"][3]["flagged"], true);
  // Both accounts fit on one page, so neither leaves a cursor.
  EXPECT_EQ(page["cursors"], Json::object());
  EXPECT_EQ(page["errors"], Json::array());
}

TEST_F(CommandTest, ListCursorsAndFailures) {
  connect_google();
  // This grant lacks a scope the mail check needs, so the Microsoft account fails while the Google
  // page still loads.
  connect_microsoft("offline_access Mail.ReadWrite");
  // 35 messages against a page of 30 leave a second page of 5. The falling dates make m1 the
  // newest.
  for (int i = 1; i <= 35; ++i)
    provider.add_gmail(gmail_message("m" + std::to_string(i), "t", "S", std::to_string(1'700'000'000'000 - i), {"INBOX"}));

  const Json first = ok("quil_mail_list", {{"folder", "inbox"}});
  EXPECT_EQ(first["messages"].size(), 30u);
  EXPECT_EQ(first["cursors"], Json({{"google:ada@example.com", "p30"}}));
  EXPECT_EQ(first["errors"], Json::array({"bob@contoso.com: Reconnect bob@contoso.com and approve mail permissions. "
                                          "This account's existing grant is missing the required scope."}));
  // Null, an empty list and a cursor for an account that isn't connected must all give the first
  // page again.
  for (const Json& same : {Json{{"folder", "inbox"}, {"cursors", nullptr}}, Json{{"folder", "inbox"}, {"cursors", Json::array()}},
                           Json{{"folder", "inbox"}, {"cursors", {{{"provider", "google"}, {"account", "eve@example.com"}, {"value", "p5"}}}}}}) {
    EXPECT_EQ(ok("quil_mail_list", same), first) << same;
  }

  // Both forms of a cursor; the first matching one counts; the last page has no cursor.
  const Json next = ok("quil_mail_list", {{"folder", "inbox"},
                                          {"cursors", {{"google", testing::kGoogleAccount, "p30"},
                                                       {{"provider", "google"}, {"account", testing::kGoogleAccount}, {"value", "p0"}}}}});
  // 35 less the 30 skipped by "p30". Had the later "p0" counted, there would be 30.
  EXPECT_EQ(next["messages"].size(), 5u);
  EXPECT_EQ(next["cursors"], Json::object());
  // With "ADA" the cursor finds no account, so the first page of 30 returns and not the remaining
  // 5.
  EXPECT_EQ(ok("quil_mail_list", {{"folder", "inbox"}, {"cursors", {{{"provider", "google"}, {"account", "ADA@example.com"}, {"value", "p30"}}}}})["messages"].size(), 30u)
      << "accounts match byte for byte";

  // Folder names are case-sensitive. The command itself succeeds, with the refusal noted per
  // account and both accounts still listed.
  const Json unknown = ok("quil_mail_list", {{"folder", "Inbox"}});
  EXPECT_EQ(unknown["errors"][0], "ada@example.com: Unknown mail folder.");
  EXPECT_EQ(unknown["accounts"].size(), 2u);
}

// These fail while the router converts the arguments, before list_command runs. The prefix names
// the argument and the detail comes from the reader that refused it.
TEST_F(CommandTest, ListArgumentsTheRouterRefuses) {
  EXPECT_EQ(error("quil_mail_list", Json::object()),
            "invalid args `folder` for command `quil_mail_list`: command quil_mail_list missing required key folder");
  const std::string prefix = "invalid args `cursors` for command `quil_mail_list`: ";
  struct Case {
    Json cursors;
    std::string detail;
  };
  // The cases go from the inside out: a missing key, a wrong field type, a short array, an element
  // that is no cursor, and finally a text where the list itself should be.
  for (const Case& c : {Case{{{{"provider", "google"}, {"account", "a"}}}, "missing field `value`"},
                        Case{{{{"provider", "google"}, {"account", 5}, {"value", "v"}}}, "invalid type: integer `5`, expected a string"},
                        Case{Json::array({Json::array({"google", "a"})}), "invalid length 2, expected a mail cursor of 3 texts"},
                        Case{Json::array({7}), "invalid type: integer `7`, expected a mail cursor"},
                        Case{Json("p30"), "invalid type: string \"p30\", expected a sequence"}}) {
    EXPECT_EQ(error("quil_mail_list", {{"folder", "inbox"}, {"cursors", c.cursors}}), prefix + c.detail) << c.cursors;
  }
}

// ---- quil_mail_read ----

TEST_F(CommandTest, ReadRedactsAndDropsThreadingHeaders) {
  connect_google();
  // The number ends in 2 and so fails the Luhn check that 4111 1111 1111 1111 passes; after the
  // words "Card number:" it is masked all the same.
  provider.add_gmail(gmail_message("m1", "t1", "Hello", "1700000000000", {"INBOX"},
                                   {gmail_part("text/plain", "Card number: 4111 1111 1111 1112")},
                                   {{"References", "<a@x>"}}));
  const Json thread = ok("quil_mail_read", google("m1"));
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0]["body"], "Card number: [REDACTED CARD]");
  // The stored message does have a References header, but the front end doesn't get it. A reply
  // reads it from the provider again.
  EXPECT_EQ(thread[0]["messageId"], "");
  EXPECT_EQ(thread[0]["references"], "");
  EXPECT_EQ(thread[0]["message"]["subject"], "Hello");
  // An HTTP failure is a failed Result and not a throw, so it keeps its own text instead of
  // kTaskInterrupted.
  EXPECT_EQ(error("quil_mail_read", google("missing")), "Mail provider returned HTTP 404.");
}

// ---- quil_mail_action ----

TEST_F(CommandTest, ActionsAsTheProviderSeesThem) {
  connect_google();
  connect_microsoft();
  // An id must stay a single path segment: the slash becomes %2F, the space + and é its two UTF-8
  // bytes, %C3%A9. The quote in the Graph id below becomes %27.
  provider.add_gmail(gmail_message("a/b c\u00e9", "t", "S", "1", {"INBOX"}));
  provider.add_graph(graph_message("g'1", "c", "S", "2024-01-01T00:00:00Z"));
  struct Case {
    Json args;
    const char* method;
    const char* target;
    const char* body;
  };
  // The first case leaves flagged out and must act as true; the Google archive case sets it and
  // must show no trace of it in the body.
  const std::vector<Case> cases = {
      {with(google("a/b c\u00e9"), {{"action", "flag"}}), "POST", "/gmail/v1/users/me/messages/a%2Fb+c%C3%A9/modify",
       R"({"addLabelIds":["STARRED"]})"},
      {with(google("a/b c\u00e9"), {{"action", "flag"}, {"flagged", false}}), "POST",
       "/gmail/v1/users/me/messages/a%2Fb+c%C3%A9/modify", R"({"removeLabelIds":["STARRED"]})"},
      {with(google("a/b c\u00e9"), {{"action", "archive"}, {"flagged", true}}), "POST",
       "/gmail/v1/users/me/messages/a%2Fb+c%C3%A9/modify", R"({"removeLabelIds":["INBOX"]})"},
      {with(microsoft("g'1"), {{"action", "flag"}, {"flagged", true}}), "PATCH", "/v1.0/me/messages/g%271",
       R"({"flag":{"flagStatus":"flagged"}})"},
      {with(microsoft("g'1"), {{"action", "flag"}, {"flagged", false}}), "PATCH", "/v1.0/me/messages/g%271",
       R"({"flag":{"flagStatus":"notFlagged"}})"},
      {with(microsoft("g'1"), {{"action", "archive"}}), "POST", "/v1.0/me/messages/g%271/move",
       R"({"destinationId":"archive"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(ok("quil_mail_action", c.args), true);
    // Takes the latest request, since earlier cases have left theirs in the same list.
    const auto sent = provider.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, c.body);
  }
  // The Google cases run in order on one message: STARRED goes on, comes off, then INBOX goes,
  // which leaves no label.
  EXPECT_EQ(provider.gmail("a/b c\u00e9")["labelIds"], Json::array());
  EXPECT_EQ(provider.graph("g'1")["parentFolderId"], "archive");
}

TEST_F(CommandTest, ActionRefusals) {
  // Counted beforehand, because the fixture may have read the keychain already. The check below
  // looks for no further read.
  const int reads = keychain->calls(MemoryKeychain::Op::find);
  EXPECT_EQ(error("quil_mail_action", Json{{"provider", "Google"}, {"account", "a"}, {"id", "m"}, {"action", "flag"}}),
            kUnsupportedProvider);
  EXPECT_EQ(keychain->calls(MemoryKeychain::Op::find), reads) << "refused before any keychain access";

  // With both a missing scope and an unknown action, the scope is reported. The Microsoft account
  // below has its scopes, so there the action is the fault named.
  connect_google("openid");
  EXPECT_EQ(error("quil_mail_action", with(google("m"), {{"action", "delete"}})),
            "Reconnect ada@example.com and approve mail permissions. This account's existing grant is missing the "
            "required scope.");
  connect_microsoft();
  EXPECT_EQ(error("quil_mail_action", with(microsoft("g"), {{"action", "delete"}})), kUnknownAction);
  // None of the refusals so far may reach a provider; the 404 after this is the first call that
  // does.
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(error("quil_mail_action", with(microsoft("gone"), {{"action", "archive"}})),
            "Mail provider returned HTTP 404.");
}

// ---- quil_mail_send ----

TEST_F(CommandTest, SendRefusalsComeFirst) {
  // The account is connected, so the refusals can only come from the reply itself.
  connect_microsoft();
  struct Case {
    Json body;
    bool confirmed;
    const char* error;
  };
  // The first two bodies would fail a later check as well, which shows that approval is looked at
  // first. U+3000, the ideographic space, counts as blank.
  for (const Case& c : {Case{"", false, kPressSend}, Case{std::string(kMaxReplyBytes + 1, 'x'), false, kPressSend},
                        Case{" \n\t\u3000\n", true, kWriteReply}, Case{std::string(kMaxReplyBytes + 1, 'x'), true, kReplyTooLarge}}) {
    EXPECT_EQ(error("quil_mail_send", with(microsoft("g"), {{"body", c.body}, {"confirmed", c.confirmed}})), c.error);
  }
  EXPECT_TRUE(provider.requests().empty());
  // confirmed is a plain bool and not an optional, so leaving it out is refused by the router and
  // not read as false.
  EXPECT_EQ(error("quil_mail_send", with(microsoft("g"), {{"body", "hi"}})),
            "invalid args `confirmed` for command `quil_mail_send`: command quil_mail_send missing required key confirmed");
}

TEST_F(CommandTest, GraphReplyGoesUnchanged) {
  connect_microsoft();
  provider.add_graph(graph_message("g1", "c", "S", "2024-01-01T00:00:00Z"));
  // 999,993 letters and 6 more bytes make 999,999, just inside the limit. The mix of CRLF and LF
  // must arrive as written.
  const std::string body = std::string(kMaxReplyBytes - 7, 'x') + " a\r\nb\n";
  EXPECT_EQ(ok("quil_mail_send", with(microsoft("g1"), {{"body", body}, {"confirmed", true}})), true);
  const auto sent = provider.requests().back();
  EXPECT_EQ(sent.target, "/v1.0/me/messages/g1/reply");
  EXPECT_EQ(Json::parse(sent.body), Json({{"message", {{"body", {{"contentType", "Text"}, {"content", body}}}}}}));
}

TEST_F(CommandTest, GmailReplyIsBuiltFromTheStoredMessage) {
  connect_google();
  // Reply-To differs from the sender, so the To line below shows which of the two is answered.
  provider.add_gmail(gmail_message("m1", "t1", "Lunch?", "1700000000000", {"INBOX"}, {},
                                   {{"Reply-To", "list@example.com"}, {"References", "<a@x>"}}));
  EXPECT_EQ(ok("quil_mail_send", with(google("m1"), {{"body", "Yes\nsee you"}, {"confirmed", true}})), true);
  const auto sent = provider.requests().back();
  EXPECT_EQ(sent.target, "/gmail/v1/users/me/messages/send");
  const Json body = Json::parse(sent.body);
  EXPECT_EQ(body["threadId"], "t1");
  // The subject decodes to "Re: Lunch?" and the body to "Yes\r\nsee you", its LF turned into CRLF
  // before encoding. References is the stored list with the answered message's own id added at the
  // end.
  EXPECT_EQ(core::base64url_decode(body["raw"].get<std::string>()).value(),
            "From: ada@example.com\r\n"
            "To: list@example.com\r\n"
            "Subject: =?UTF-8?B?UmU6IEx1bmNoPw==?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "In-Reply-To: <m1@mail.example.com>\r\n"
            "References: <a@x> <m1@mail.example.com>\r\n"
            "\r\n"
            "WWVzDQpzZWUgeW91\r\n");
}

TEST_F(CommandTest, NothingIsSentAfterARefusedHeader) {
  connect_google();
  // Let through, the line break would turn the rest of the value into a Bcc header of its own.
  provider.add_gmail(gmail_message("m1", "t1", "S", "1", {"INBOX"}, {}, {{"Reply-To", "a@x\nBcc: eve@example.com"}}));
  // The explicit length 6 keeps the NUL in the string; built from the literal alone, it would end
  // after "<a@x>".
  provider.add_gmail(gmail_message("m2", "t2", "S", "1", {"INBOX"}, {}, {{"References", std::string("<a@x>\0", 6)}}));
  for (const char* id : {"m1", "m2"})
    EXPECT_EQ(error("quil_mail_send", with(google(id), {{"body", "hi"}, {"confirmed", true}})), kInvalidHeader);
  // Looks at the send path only, as reading the stored message is a request too and does take
  // place.
  EXPECT_TRUE(provider.requests("/gmail/v1/users/me/messages/send").empty());
}

// ---- quil_mail_zun ----

class ZunTest : public CommandTest {
 protected:
  // The embedding and cloud models stand ahead of qwen3:8b, so taking simply the first entry would
  // pick a wrong one. The reply carries a card number, a code and outer blanks to show that
  // answers are masked and trimmed too.
  ZunTest() {
    connect_google();
    provider.add_gmail(gmail_message("m1", "t1", "Invoice", "1700000000000", {"INBOX"},
                                     {gmail_part("text/plain", "Pay with card 4111 1111 1111 1111 by Friday.")}));
    ollama.set_models({{.name = "nomic-embed-text:latest"}, {.name = "gpt-oss:120b-cloud"}, {.name = "qwen3:8b"}});
    ollama.set_reply("  Summary: card 4111-1111-1111-1111, code 123456 is your login code.\n");
  }
  Json zun(const std::string& mode) { return with(google("m1"), {{"mode", mode}}); }
};

TEST_F(ZunTest, SummaryAsSentAndAnswered) {
  EXPECT_EQ(ok("quil_mail_zun", zun("summarize")),
            "Summary: card [REDACTED CARD], code [REDACTED CODE] is your login code.");
  const auto chats = ollama.json_bodies("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  // The instruction is pasted into JSON text, so this parse works only while it holds nothing that
  // needs escaping, such as a quote. The card number is already masked in what the model receives.
  EXPECT_EQ(chats[0], Json::parse(R"({"model":"qwen3:8b","stream":false,"think":false,
      "messages":[{"role":"system","content":")" + std::string(kSummaryInstruction) + R"("},
                  {"role":"user","content":"From: Ada <ada@example.com>\nSubject: Invoice\nDate: 2023-11-14T22:13:20+00:00\n\nPay with card [REDACTED CARD] by Friday."}],
      "options":{"temperature":0.3,"num_predict":700}})"));
  // The canned answer is the same for both modes; the system message of the second chat is what
  // tells them apart.
  EXPECT_EQ(ok("quil_mail_zun", zun("draft")), "Summary: card [REDACTED CARD], code [REDACTED CODE] is your login code.");
  EXPECT_EQ(ollama.json_bodies("/api/chat")[1]["messages"][0]["content"], kDraftInstruction);
}

TEST_F(ZunTest, ALongThreadKeepsItsEnd) {
  std::string body;
  // Stops at 30,009 bytes, which are only 24,351 scalars because each é takes two bytes. That is
  // still above the 24,000 limit, so the text has to be cut.
  for (int i = 0; body.size() < 30'000; ++i) body += "\u00e9t\u00e9 " + std::to_string(i) + " ";
  body += "THE END";
  provider.add_gmail(gmail_message("m9", "t9", "Long", "1700000000000", {"INBOX"}, {gmail_part("text/plain", body)}));
  ASSERT_TRUE(call("quil_mail_zun", with(google("m9"), {{"mode", "draft"}})).ok);
  const std::string sent = ollama.json_bodies("/api/chat").at(0)["messages"][1]["content"];
  // Cutting to the limit changes nothing and cutting to one less does, so the prompt is exactly at
  // the limit.
  EXPECT_EQ(core::cut_scalars(sent, kPromptScalars).size(), sent.size());
  EXPECT_LT(core::cut_scalars(sent, kPromptScalars - 1).size(), sent.size()) << "exactly the last 24,000";
  EXPECT_TRUE(sent.ends_with("THE END"));
  // The cut takes the front, so the header block goes first and the newest words stay.
  EXPECT_FALSE(sent.starts_with("From:"));
}

TEST_F(ZunTest, FailuresWithTheAgentsName) {
  std::filesystem::create_directories(workspace::dir());
  // The name in this file replaces "Your agent" in the texts below.
  testsupport::spill(workspace::dir() / "workspace-pack.json", R"({"version":1,"agent":{"name":"Zed"},"projects":[]})");

  // Modes are matched exactly, so the capital S makes this one unknown.
  EXPECT_EQ(error("quil_mail_zun", zun("Summarize")), "Unknown Zed action.");
  EXPECT_TRUE(provider.requests().empty()) << "the mode is checked before any request";

  // Each model drops out for another reason: an embedding name, a cloud tag in capitals, and a
  // remote host behind an ordinary name.
  ollama.set_models({{.name = "BGE-large"}, {.name = "Llama3:CLOUD"}, {.name = "qwen3:8b", .remote_host = "https://ollama.com:443"}});
  EXPECT_EQ(error("quil_mail_zun", zun("draft")),
            "No local Zed model installed. Install a local model in Settings → Zed; cloud models are unavailable for Mail.");
  EXPECT_TRUE(ollama.requests("/api/chat").empty());

  // From here a local model exists, so the calls reach the chat. Its failures come before those of
  // /api/tags, because a broken model list would end the call before any chat.
  ollama.set_models({{.name = "llama3.2:3b"}});
  ollama.set_reply(" \n\t ");
  EXPECT_EQ(error("quil_mail_zun", zun("draft")), "Local Zed returned an empty response.");
  ollama.answer("/api/chat", 200, "not json");
  EXPECT_EQ(error("quil_mail_zun", zun("draft")), "Invalid local Zed response.");
  ollama.answer("/api/chat", 500, R"({"error":"boom"})");
  EXPECT_EQ(error("quil_mail_zun", zun("draft")), "Local Zed could not finish. Check Ollama and try again.");
  ollama.answer("/api/tags", 200, "<html>");
  EXPECT_EQ(error("quil_mail_zun", zun("draft")), "Local Zed returned an invalid response.");
  ollama.answer("/api/tags", 503, "");
  EXPECT_EQ(error("quil_mail_zun", zun("draft")), "Local Zed is unavailable. Start Ollama in Settings → Zed.");
}

TEST_F(ZunTest, OllamaStoppedOrStalled) {
  Settings s = *settings();
  // The server closes when the lambda returns, which leaves a port that was free a moment ago and
  // has no listener: the connection is refused.
  s.ollama_base = "http://127.0.0.1:" + std::to_string([] {
                    testsupport::HttpServer gone;
                    return gone.port();
                  }());
  set_settings(s);
  EXPECT_EQ(error("quil_mail_zun", zun("summarize")), workspace::agent_text(kAgentUnavailable));

  s.ollama_base = ollama.base_url();
  // Short limits let the stalled call give up quickly, where the fixture's 5 s would hold up the
  // test.
  s.ollama_tags_timeout = 200ms;
  s.ollama_chat_timeout = 200ms;
  set_settings(s);
  ollama.stall("/api/tags");
  // A stalled model list reads the same as a stopped Ollama. No workspace file is written here, so
  // the default name appears.
  EXPECT_EQ(error("quil_mail_zun", zun("summarize")), "Local Your agent is unavailable. Start Ollama in Settings → Your agent.");
}

TEST_F(ZunTest, AStalledChatOrAnOversizedAnswer) {
  Settings s = *settings();
  s.ollama_chat_timeout = 200ms;
  // The 5,000 letters alone exceed this limit, and the oversized answer is refused as invalid
  // instead of being cut.
  s.max_ollama_answer = 4096;
  set_settings(s);
  ollama.set_reply(std::string(5000, 'x'));
  EXPECT_EQ(error("quil_mail_zun", zun("summarize")), workspace::agent_text(kAgentAnswerInvalid));
  // A stall in the chat gives a different text from a stall in the model list, as Ollama has
  // already answered once by then.
  ollama.stall("/api/chat");
  EXPECT_EQ(error("quil_mail_zun", zun("summarize")), workspace::agent_text(kAgentUnfinished));
}

TEST(LocalModelName, FirstModelThatRunsHere) {
  struct Case {
    const char* tags;
    std::optional<std::string> name;
  };
  // List order decides: mistral:7b wins over the later qwen3:8b. An empty remote_host or a null
  // remote_model still counts as local, entries without a text name are skipped, and a wrong outer
  // shape gives no name instead of a failure.
  const std::vector<Case> cases = {
      {R"({"models":[{"name":"nomic-embed-text"},{"name":"x:cloud"},{"name":"mistral:7b"},{"name":"qwen3:8b"}]})", "mistral:7b"},
      {R"({"models":[{"name":"Qwen3:8B-CLOUD"},{"name":"mxbai-EMBED"},{"name":"bge-m3"}]})", std::nullopt},
      {R"({"models":[{"name":"a","remote_host":""},{"name":"b"}]})", "a"},
      {R"({"models":[{"name":"a","remote_host":"https://x"},{"name":"b","remote_model":"m"},{"name":"c","remote_model":null}]})", "c"},
      {R"({"models":[{"name":5},{"model":"x"},"junk",{"name":"Gemma3:4B"}]})", "Gemma3:4B"},
      {R"({"models":{}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_model_name(Json::parse(c.tags)), c.name) << c.tags;
}

}  // namespace
}  // namespace quil_mail
