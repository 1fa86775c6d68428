// What real servers will not do, from a scripted IMAP server over TLS; and the parser.

#include <gtest/gtest.h>

#include <memory>

#include "core/time.h"
#include "email_imap/accounts.h"
#include "email_imap/imap_client.h"
#include "email_imap/imap_response.h"
#include "email_imap/settings.h"
#include "email_imap/sync.h"
#include "email_imap/test_servers.h"
#include "platform/testing/memory_keychain.h"
#include "vault/vault.h"

namespace email_imap {
namespace {

using testing::ScriptedImap;

constexpr const char* kAddress = "ann@x.example";

// Each test writes a script and calls start(), which installs the Keychain and points the global
// settings at the server's port and CA. store_account() writes through the vault, so it must come
// after start(). TearDown resets both globals.
class DoubleTest : public ::testing::Test {
 protected:
  void start(ScriptedImap::Script script) {
    server = std::make_unique<ScriptedImap>(std::move(script));
    vault::set_keychain(keychain);
    Settings s;
    s.imap_port = server->port();
    s.ca_file = server->ca_file();
    // Short, because a test with a silent server waits this long before it can end.
    s.imap_timeout = std::chrono::milliseconds(300);
    set_settings(s);
  }
  // Writes the same items as a successful connect, so a test can go straight to sync.
  void store_account() {
    for (auto [k, v] : {std::pair{"password", "pw"}, {"kind", "imap"}, {"host", "localhost"}, {"verified", "true"}})
      ASSERT_TRUE(vault::set(kService, std::string("imap.") + kAddress + "." + k, v));
    ASSERT_TRUE(vault::set(kService, "imap.accounts", kAddress));
  }
  void TearDown() override {
    vault::set_keychain(nullptr);
    set_settings({});
  }
  std::unique_ptr<ScriptedImap> server;
  // gtest builds a new fixture for each test, so each one begins with an empty Keychain.
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
};

TEST_F(DoubleTest, OddRecordsBecomeItems) {
  ScriptedImap::Script script;
  // $T stands where the tag of the client's command belongs. The count 16 decides the range the
  // client asks for below.
  script.replies["SELECT"] = "* 16 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n$T OK [READ-WRITE] done\r\n";
  // Literal sizes count bytes: "Hi", \xFF, a space and "th!" make 7, and "x" with two CRLFs makes
  // 5. Editing the text means editing the count, or the parser cuts it in the wrong place.
  script.replies["FETCH"] =
      // A subject as a literal, invalid UTF-8 in it, and a From without host part.
      "* 14 FETCH (UID 40 INTERNALDATE \" 5-Mar-2026 09:08:07 -0330\" ENVELOPE (NIL {7}\r\nHi\xFF th! "
      "((\"N\" NIL \"bob\" NIL)) NIL NIL NIL NIL NIL NIL NIL) BODY[HEADER.FIELDS (FROM SUBJECT)] {5}\r\nx\r\n\r\n)\r\n"
      // An encoded word stays as sent; an empty mailbox part gives unknown; no INTERNALDATE.
      "* 15 FETCH (UID 41 ENVELOPE (NIL \"=?utf-8?q?Gr=C3=BC=C3=9Fe?=\" ((NIL NIL \"\" \"x.example\")) "
      "NIL NIL NIL NIL NIL NIL NIL))\r\n"
      // A NIL envelope, and no UID.
      "* 16 FETCH (ENVELOPE NIL INTERNALDATE \"01-Jan-2026 00:00:00 +0000\")\r\n"
      "$T OK done\r\n";
  start(script);
  store_account();
  // 123 ms after 2026-01-01T00:00:00Z. The odd milliseconds show which item took its time from the
  // clock.
  core::ManualClock clock(core::TimePoint(std::chrono::milliseconds(1767225600123)));
  auto r = sync(clock);
  ASSERT_TRUE(r) << r.error();
  const auto& items = (*r)["items"];
  ASSERT_EQ(items.size(), 3u);
  // Items come in reverse of the FETCH replies, not by date: message 16 is first and the one from
  // March last. Without a UID the id ends in 0.
  EXPECT_EQ(items[0]["id"], "imap-ann@x.example-0");
  EXPECT_EQ(items[0]["title"], "(no subject)");
  EXPECT_EQ(items[0]["people"][0], "unknown");
  EXPECT_EQ(items[0]["lastAt"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(items[1]["title"], "=?utf-8?q?Gr=C3=BC=C3=9Fe?=");
  EXPECT_EQ(items[1]["people"][0], "unknown");
  EXPECT_EQ(items[1]["lastAt"], "2026-01-01T00:00:00.123+00:00");  // the clock: no INTERNALDATE
  // The invalid byte \xFF becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(items[2]["title"], "Hi\xEF\xBF\xBD th!");
  // The missing host part leaves nothing after the "@", but the mailbox name is enough to avoid
  // "unknown".
  EXPECT_EQ(items[2]["people"][0], "bob@");
  // The day padded with a space becomes 05, and the offset -0330 is kept rather than converted to
  // UTC.
  EXPECT_EQ(items[2]["lastAt"], "2026-03-05T09:08:07-03:30");
  EXPECT_EQ(items[2]["sourceMessageIds"][0], "40");

  auto commands = server->commands();
  // LOGIN, SELECT, FETCH and LOGOUT, recorded without their tags.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], "LOGIN \"ann@x.example\" \"pw\"");
  // The newest fifteen of 16 messages start at 16 - 15 + 1 = 2.
  EXPECT_EQ(commands[2], "FETCH 2:16 (UID ENVELOPE INTERNALDATE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])");
  EXPECT_EQ(commands[3], "LOGOUT");
}

TEST_F(DoubleTest, HostileOrBrokenFetchFailsOnlyThatAccount) {
  ScriptedImap::Script script;
  script.replies["SELECT"] = "* 3 EXISTS\r\n$T OK done\r\n";
  // The literal announces 4294967295 bytes and none follow. The client has to give up on the
  // FETCH, while sync as a whole still returns a value.
  script.replies["FETCH"] = "* 1 FETCH (UID 1 BODY[] {4294967295}\r\n";
  start(script);
  store_account();
  auto r = sync().value();
  EXPECT_EQ(r["errors"], core::OrderedJson::array({kFetchFailed}));
  EXPECT_EQ(r["accounts"].size(), 1u);  // listed even though its FETCH failed
  EXPECT_TRUE(r["items"].empty());
}

TEST_F(DoubleTest, EmptyInboxSendsNoFetch) {
  ScriptedImap::Script script;
  script.replies["SELECT"] = "* 0 EXISTS\r\n$T OK done\r\n";
  start(script);
  store_account();
  auto r = sync().value();
  EXPECT_EQ(r["accounts"].size(), 1u);
  EXPECT_TRUE(r["items"].empty());
  EXPECT_EQ(server->commands().back(), "LOGOUT");
  // LOGIN, SELECT and LOGOUT: with 0 messages there is no valid range to ask for.
  EXPECT_EQ(server->commands().size(), 3u);
}

TEST_F(DoubleTest, SelectRefused) {
  ScriptedImap::Script script;
  script.replies["SELECT"] = "$T NO no such mailbox\r\n";
  start(script);
  EXPECT_EQ(connect("imap", kAddress, std::nullopt, std::string("pw"), std::string("localhost")).error(),
            kInboxFailed);
  // LOGOUT is sent even though SELECT was refused.
  EXPECT_EQ(server->commands().back(), "LOGOUT");
  EXPECT_EQ(keychain->item_count(), 0u);
  store_account();
  EXPECT_EQ(sync().value()["errors"], core::OrderedJson::array({kSyncInboxFailed}));
  // Unlike after a failed FETCH, an account whose INBOX cannot be opened is not listed.
  EXPECT_TRUE(sync().value()["accounts"].empty());
}

TEST_F(DoubleTest, SilentGreetingTimesOut) {
  ScriptedImap::Script script;
  // With no greeting set, the server accepts the connection but says nothing, so the client's
  // timeout has to end the wait.
  script.greeting.reset();
  start(script);
  EXPECT_EQ(connect_tls("localhost").error(), kNoGreeting);
}

TEST(ResponseParser, TaggedUntaggedAndLiterals) {
  auto ok = parse_response("A1 OK [READ-WRITE] SELECT completed").value();
  EXPECT_EQ(ok.kind, Response::Kind::tagged);
  EXPECT_EQ(ok.tag, "A1");
  EXPECT_EQ(ok.keyword, "OK");
  auto exists = parse_response("* 23 exists").value();
  // Keywords come out in capitals however the server wrote them.
  EXPECT_EQ(exists.keyword, "EXISTS");
  EXPECT_EQ(exists.number, 23u);
  EXPECT_EQ(parse_response("+ go ahead").value().kind, Response::Kind::continuation);

  // The brackets inside the {3} literal are text and open no list. NIL counts in either case, and
  // the BODY[...] item stays one atom in spite of its spaces and parentheses.
  auto values = parse_values("(a \"q\\\"x\" {3}\r\n( ) NIL nil ((x) ()) BODY[HEADER.FIELDS (A B)]<0>)").value();
  ASSERT_EQ(values.size(), 1u);
  const auto& items = values[0].items;
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[1].text, "q\"x");
  EXPECT_EQ(items[2].kind, Value::Kind::string);
  EXPECT_EQ(items[2].text, "( )");
  EXPECT_EQ(items[3].kind, Value::Kind::nil);
  EXPECT_EQ(items[4].kind, Value::Kind::nil);
  ASSERT_EQ(items[5].items.size(), 2u);
  EXPECT_EQ(items[5].items[1].kind, Value::Kind::list);
  EXPECT_EQ(items[6].text, "BODY[HEADER.FIELDS (A B)]<0>");
}

TEST(ResponseParser, RefusesMalformedAndHostile) {
  // Among these are a number too large for 32 bits, lists without a closing or opening bracket, a
  // literal of 5 bytes with only 3 left, and a literal size without its CRLF.
  for (const char* bad : {"", "A1", "A1 MAYBE", "* 99999999999 EXISTS", "* 1 FETCH (UID 1", "* 1 FETCH UID 1",
                          "* 1 FETCH (X {5}\r\nab)", "* 1 FETCH (X {5})", "* 1 FETCH (\"unterminated)"})
    EXPECT_FALSE(parse_response(bad)) << bad;
  // Both inputs are balanced, so only depth can decide: kMaxNesting levels parse and one more
  // fails.
  std::string deep(kMaxNesting + 1, '(');
  deep += std::string(kMaxNesting + 1, ')');
  EXPECT_FALSE(parse_values(deep));
  EXPECT_TRUE(parse_values(std::string(kMaxNesting, '(') + std::string(kMaxNesting, ')')));
}

TEST(ResponseParser, InternalDate) {
  EXPECT_EQ(internal_date_rfc3339("17-Jul-1996 02:44:25 -0700"), "1996-07-17T02:44:25-07:00");
  // Accepts a day padded with a space, a month in small letters and the leap second 60.
  EXPECT_EQ(internal_date_rfc3339(" 1-feb-2024 23:59:60 +1345"), "2024-02-01T23:59:60+13:45");
  EXPECT_EQ(internal_date_rfc3339("29-Feb-2024 00:00:00 +0000"), "2024-02-29T00:00:00+00:00");
  // In turn: no 29 February in 2023, an unknown month, hour 24, an offset without sign, no offset,
  // and empty text.
  for (const char* bad : {"29-Feb-2023 00:00:00 +0000", "17-Jly-1996 02:44:25 -0700", "17-Jul-1996 24:00:00 -0700",
                          "17-Jul-1996 02:44:25 0700", "17-Jul-1996 02:44:25", ""})
    EXPECT_FALSE(internal_date_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace email_imap
