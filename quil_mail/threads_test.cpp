/*
 * Checks the mail reading code at two levels. The first tests pass hand-built JSON to gmail_body,
 * graph_body and clean_header and look at the resulting fields. The ThreadTest cases connect an
 * account, load a provider with messages or canned answers, and run read_thread against it. They
 * also inspect the provider's request log, because the number and order of requests is part of
 * what is being checked.
 */
#include "quil_mail/threads.h"

#include <gtest/gtest.h>

#include "core/random.h"
#include "quil_mail/request.h"
#include "quil_mail/test_fixture.h"

namespace quil_mail {
namespace {

using core::Json;
using testing::gmail_message;
using testing::gmail_part;
using testing::graph_message;

// A null size removes the field altogether, so the same helper can build a part that states no
// size.
Json with_filename(Json part, const std::string& name, Json size) {
  part["filename"] = name;
  if (size.is_null())
    part["body"].erase("size");
  else
    part["body"]["size"] = size;
  return part;
}

// Each case runs a list of parts through gmail_body and compares the joined text and the
// attachments, since mime_parts reports to both.
TEST(MimeParts, PlainWinsHtmlFallsBackAttachmentsStopTheWalk) {
  struct Case {
    const char* name;
    std::vector<Json> parts;
    std::string body;
    std::vector<std::pair<Json, Json>> attachments;
  };
  // Built as a valid part and then given data that cannot be decoded, so the bad base64 is the
  // only thing wrong with it.
  Json invalid = gmail_part("text/plain", "x");
  invalid["body"]["data"] = "!!not base64!!";
  // Has a filename, its own text and a sub-part. Neither text may reach the body, which shows that
  // the walk stops at the filename.
  Json nested_attachment = with_filename(gmail_part("text/plain", "note"), "note.txt", 4);
  nested_attachment["parts"] = {gmail_part("text/plain", "inside the attachment")};
  // The HTML case fixes the line break rules: a br and a closing p each end a line, an opening p
  // adds nothing, so "a<br>b<p>c</p>" reads "a\nbc\n". The last case covers a missing, a
  // fractional and a negative size, which all become 0.
  const std::vector<Case> cases = {
      {"plain and html", {gmail_part("text/plain", "plain"), gmail_part("text/html", "<b>html</b>")}, "plain", {}},
      {"html only", {gmail_part("text/html", "a<br>b<p>c</p>")}, "a\nbc\n", {}},
      {"two plain parts", {gmail_part("text/plain", "one"), gmail_part("text/plain", "two")}, "one\n\ntwo", {}},
      {"undecodable plain beats html", {invalid, gmail_part("text/html", "<i>shown?</i>")}, "", {}},
      {"other types ignored", {gmail_part("text/calendar", "BEGIN:VCALENDAR")}, "", {}},
      {"a named text part is an attachment", {nested_attachment}, "", {{"note.txt", 4}}},
      {"sizes that are no whole number",
       {with_filename(gmail_part("image/png", "x"), "a.png", nullptr),
        with_filename(gmail_part("image/png", "x"), "b.png", 1.5), with_filename(gmail_part("image/png", "x"), "c.png", -3)},
       "",
       {{"a.png", 0}, {"b.png", 0}, {"c.png", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MailBody b = gmail_body(gmail_message("m", "t", "s", "0", {}, c.parts), "acct").value();
    EXPECT_EQ(b.body, c.body);
    // ASSERT rather than EXPECT, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(b.attachments.size(), c.attachments.size());
    for (std::size_t i = 0; i < c.attachments.size(); ++i) {
      EXPECT_EQ(b.attachments[i].name, c.attachments[i].first);
      EXPECT_EQ(b.attachments[i].size, c.attachments[i].second);
    }
  }
}

TEST(MimeParts, PaddedDataAndMalformedParts) {
  Json padded = gmail_part("text/plain", "");
  padded["body"]["data"] = "aGk=";
  // Only the padded part is usable. The bare string and the part whose body is the number 5 must
  // be passed over without an error, leaving "hi".
  Json m = gmail_message("m", "t", "s", "0", {}, {padded, Json("junk"), {{"mimeType", "text/plain"}, {"body", 5}}});
  EXPECT_EQ(gmail_body(m, "acct").value().body, "hi");
  // A payload of the wrong type is an empty message, not a failure.
  m["payload"] = "not an object";
  EXPECT_EQ(gmail_body(m, "acct").value().body, "");
}

TEST(GmailBody, ReplyAddressAndThreadingHeaders) {
  // Both headers are set here, so Reply-To must win over the sender; the next call gives an empty
  // Reply-To and expects the sender, Ada.
  Json m = gmail_message("m", "t", "s", "0", {}, {},
                         {{"References", "<a@x> <b@x>"}, {"Reply-To", "list@example.com"}});
  MailBody b = gmail_body(m, "acct").value();
  EXPECT_EQ(b.reply_to, "list@example.com");
  EXPECT_EQ(b.message_id, "<m@mail.example.com>");
  EXPECT_EQ(b.references, "<a@x> <b@x>");
  EXPECT_EQ(gmail_body(gmail_message("m", "t", "s", "0", {}, {}, {{"Reply-To", ""}}), "acct").value().reply_to,
            "Ada <ada@example.com>");
}

TEST(GraphBody, HtmlAttachmentsAndReplyAddress) {
  Json m = graph_message("g", "c", "s", "2024-01-01T00:00:00Z");
  // The upper-case "HTML" checks that the content type is compared without regard to case.
  m["body"] = {{"contentType", "HTML"}, {"content", "<p>Hi</p>&amp;"}};
  // One complete entry, one without a name and one that is no object. All three must appear, with
  // null where a field is absent, so the count still matches the provider's list.
  m["attachments"] = {{{"name", "a.pdf"}, {"size", 10}}, {{"size", 3}}, Json(7)};
  m["replyTo"] = {{{"emailAddress", {{"name", "List"}, {"address", "list@contoso.com"}}}}};
  MailBody b = graph_body(m, "acct");
  EXPECT_EQ(b.body, "Hi\n&");
  EXPECT_EQ(b.reply_to, "List <list@contoso.com>");
  EXPECT_EQ(b.message_id, "<g@contoso.com>");
  // graph_body sets no references, so the field keeps its empty default.
  EXPECT_EQ(b.references, "");
  ASSERT_EQ(b.attachments.size(), 3u);
  EXPECT_EQ(b.attachments[0].name, "a.pdf");
  EXPECT_EQ(b.attachments[1].name, nullptr);
  EXPECT_EQ(b.attachments[2].size, nullptr);

  // An empty array is present but holds no address, so the reply goes to the sender. With the type
  // "text" the markup in the content must survive untouched.
  m["replyTo"] = Json::array();
  m["body"] = {{"contentType", "text"}, {"content", "<p>kept</p>"}};
  b = graph_body(m, "acct");
  EXPECT_EQ(b.reply_to, "Bob <bob@contoso.com>");
  EXPECT_EQ(b.body, "<p>kept</p>");
}

TEST(CleanHeader, LineBreaksAndNulAreRefused) {
  EXPECT_EQ(clean_header("Ann <a@x.com>"), "Ann <a@x.com>");
  // The third string needs its length of 3 spelled out; built from the literal alone it would stop
  // at the NUL and be just "a", which is accepted.
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) EXPECT_EQ(clean_header(bad).error(), kInvalidHeader);
}

class ThreadTest : public testing::MailTest {};

TEST_F(ThreadTest, GmailThreadInItsOwnOrderWithAHydratedTextPart) {
  connect_google();
  Json stored = gmail_part("text/plain", "");
  // There is an attachmentId but no "data", the combination that makes hydrate_parts fetch. The
  // size 11 is the length of "stored text".
  stored["body"] = {{"size", 11}, {"attachmentId", "att-1"}};
  // The later message is added first, so a result sorted by date would put m1 in front and fail
  // the checks below.
  provider.add_gmail(gmail_message("m2", "t1", "Second", "1700000002000", {"INBOX"}, {stored}));
  provider.add_gmail(gmail_message("m1", "t1", "First", "1700000001000", {"INBOX"}));
  provider.add_gmail_attachment("m2", "att-1", "stored text");

  auto bodies = read_thread("google", testing::kGoogleAccount, "m1");
  ASSERT_TRUE(bodies) << bodies.error();
  ASSERT_EQ(bodies->size(), 2u);
  EXPECT_EQ((*bodies)[0].message.id, "m2");
  EXPECT_EQ((*bodies)[0].body, "stored text");
  EXPECT_EQ((*bodies)[1].body, "Body of m1");

  std::vector<std::string> targets;
  for (const auto& r : provider.requests()) targets.push_back(r.target);
  // One request opens m1, one lists the thread and one fetches the text of m2. The text of m1 is
  // inline and costs no request.
  EXPECT_EQ(targets, (std::vector<std::string>{"/gmail/v1/users/me/messages/m1?format=full",
                                               "/gmail/v1/users/me/threads/t1?format=full",
                                               "/gmail/v1/users/me/messages/m2/attachments/att-1"}));
}

TEST_F(ThreadTest, AGmailThreadWithoutMessagesGivesTheMessageAlone) {
  connect_google();
  provider.add_gmail(gmail_message("m1", "t1", "Only", "1700000001000", {"INBOX"}));
  // Without "messages" gmail_thread returns an empty list, and read_thread puts the already opened
  // message in its place.
  provider.answer("/gmail/v1/users/me/threads/t1", {200, R"({"id":"t1"})"});
  auto bodies = read_thread("google", testing::kGoogleAccount, "m1");
  ASSERT_TRUE(bodies) << bodies.error();
  ASSERT_EQ(bodies->size(), 1u);
  EXPECT_EQ((*bodies)[0].message.subject, "Only");
  EXPECT_EQ((*bodies)[0].message_id, "<m1@mail.example.com>");
}

TEST_F(ThreadTest, AFailedTextFetchFailsTheThread) {
  connect_google();
  Json stored = gmail_part("text/html", "");
  // No attachment named "gone" is added, so fetching it gives 404. The opened message itself needs
  // it, so read_one fails before the thread is requested.
  stored["body"] = {{"attachmentId", "gone"}};
  provider.add_gmail(gmail_message("m1", "t1", "S", "1700000001000", {"INBOX"}, {stored}));
  EXPECT_EQ(read_thread("google", testing::kGoogleAccount, "m1").error(), "Mail provider returned HTTP 404.");
}

// Parts nested `depth` levels below the payload, the text at the bottom.
Json nested_parts(int depth) {
  Json part = gmail_part("text/plain", "deep down");
  // Each turn wraps the part once more, so with depth 0 the text part is returned bare.
  for (int i = 0; i < depth; ++i) part = Json{{"mimeType", "multipart/mixed"}, {"parts", Json::array({part})}};
  return part;
}

TEST_F(ThreadTest, PartsNestedTooDeepAreAnUnreadableAnswer) {
  connect_google();
  // The payload adds one level above what nested_parts builds: 31 wrappers put the text at depth
  // 32, the deepest that is still read.
  provider.add_gmail(gmail_message("m1", "t1", "Deep", "1700000001000", {"INBOX"}, {nested_parts(kMaxMimeDepth - 1)}));
  auto read = read_thread("google", testing::kGoogleAccount, "m1");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->front().body, "deep down");

  // One wrapper more gives the part at depth 32 a child, which is already refused while opening
  // the message.
  provider.add_gmail(gmail_message("m2", "t2", "Deeper", "1700000001000", {"INBOX"}, {nested_parts(kMaxMimeDepth)}));
  EXPECT_EQ(read_thread("google", testing::kGoogleAccount, "m2").error(), kUnreadable);
  // As deep as an answer may nest at all: refused, not walked.
  Json deepest = gmail_message("m3", "t3", "Deepest", "1700000001000", {"INBOX"}, {nested_parts(250)});
  EXPECT_EQ(gmail_body(deepest, "acct").error(), kUnreadable);
}

TEST_F(ThreadTest, GraphConversationOverTwoPagesEarliestFirst) {
  connect_microsoft();
  for (int i = 0; i < 120; ++i) {
    char date[32];
    // Dates run backwards: i = 0 gives 01:59 and i = 119 gives 00:00, so the order of adding is
    // the reverse of the expected result.
    std::snprintf(date, sizeof date, "2024-01-01T%02d:%02d:00Z", (119 - i) / 60, (119 - i) % 60);
    provider.add_graph(graph_message("g" + std::to_string(i), "c'q", "S", date));
  }
  // Belongs to another conversation and is the oldest of all, so it would show up at the front if
  // the filter let it through.
  provider.add_graph(graph_message("other", "c", "S", "2023-01-01T00:00:00Z"));

  auto bodies = read_thread("microsoft", testing::kMicrosoftAccount, "g5");
  ASSERT_TRUE(bodies) << bodies.error();
  ASSERT_EQ(bodies->size(), 120u);
  EXPECT_EQ(bodies->front().message.id, "g119");
  EXPECT_EQ(bodies->back().message.id, "g0");
  EXPECT_TRUE(std::is_sorted(bodies->begin(), bodies->end(),
                             [](const MailBody& a, const MailBody& b) { return a.message.date < b.message.date; }));

  auto log = provider.requests();
  // One request for the opened message and two pages, since 120 messages at 100 a page leave 20
  // for the second.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/v1.0/me/messages/g5?$expand=attachments($select=name,size)");
  // The quote in c'q appears as %27%27, doubled first and percent-encoded afterwards.
  EXPECT_EQ(log[1].target,
            "/v1.0/me/messages?%24filter=conversationId+eq+%27c%27%27q%27&%24top=100"
            "&%24expand=attachments%28%24select%3Dname%2Csize%29");
  EXPECT_NE(log[2].target.find("%24skip=100"), std::string::npos);
}

TEST_F(ThreadTest, GraphNextLinks) {
  connect_microsoft();
  provider.add_graph(graph_message("g1", "c", "Opened", "2024-01-01T00:00:00Z"));
  const std::string one = core::dump_compact(graph_message("g2", "c", "Other", "2024-01-02T00:00:00Z"));

  // An empty page is a valid answer, so the opened message stands in for the conversation.
  provider.answer("/v1.0/me/messages", {200, R"({"value":[]})"});
  auto alone = read_thread("microsoft", testing::kMicrosoftAccount, "g1");
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ((*alone)[0].message.subject, "Opened");

  // Takes the colon and port off the provider's base address, so the link below can share the port
  // and still be a different origin.
  const std::string port = provider.base().substr(provider.base().rfind(':'));
  provider.answer("/v1.0/me/messages",
                  {200, R"({"value":[)" + one + R"(],"@odata.nextLink":"https://127.0.0.1)" + port + R"(/v1.0/me/messages"})"});
  EXPECT_EQ(read_thread("microsoft", testing::kMicrosoftAccount, "g1").error(), kInvalidConversationOrigin);
  // A link that cannot be read as an address gives the page error, not the origin error.
  provider.answer("/v1.0/me/messages", {200, R"({"value":[],"@odata.nextLink":"::"})"});
  EXPECT_EQ(read_thread("microsoft", testing::kMicrosoftAccount, "g1").error(), kInvalidConversationPage);

  // The log keeps growing across the reads in this test, so only the difference from this count
  // says what the last one sent.
  const auto before = provider.requests("/v1.0/me/messages").size();
  // The link leads back to the same canned answer, making a conversation that never ends; only the
  // page limit stops it.
  provider.answer("/v1.0/me/messages", {200, R"({"value":[)" + one + R"(],"@odata.nextLink":")" + provider.base() +
                                                 R"(/v1.0/me/messages?again=1"})"});
  EXPECT_EQ(read_thread("microsoft", testing::kMicrosoftAccount, "g1").error(), kInvalidConversationPage);
  // The opened message, then exactly the page limit.
  EXPECT_EQ(provider.requests("/v1.0/me/messages").size() - before, 1u + kMaxConversationPages);
}

TEST_F(ThreadTest, ProvidersAndScopes) {
  // Provider names are matched exactly, so the capital letter makes "Google" unsupported, whatever
  // the token.
  EXPECT_EQ(read_one("Google", "a", "m", "tok").error(), kUnsupportedProvider);
  connect_microsoft("offline_access Mail.ReadWrite");
  EXPECT_EQ(read_thread("microsoft", testing::kMicrosoftAccount, "g1").error(),
            "Reconnect bob@contoso.com and approve mail permissions. This account's existing grant is missing the "
            "required scope.");
  // The missing scope is found before the message is opened, so the provider sees no request at
  // all.
  EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
}  // namespace quil_mail
