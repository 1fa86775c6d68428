/*
 * Runs page() against a fixture provider that holds messages and records the requests it gets, so
 * the tests check both the records returned and what was sent. The PageTest cases connect an
 * account, fill the mailbox where needed, read pages and then inspect provider. The plain tests at
 * the end pass JSON straight to gmail_message, graph_message and graph_address to pin down
 * malformed input. Request counts show which checks stop a read before anything goes out.
 */
#include "quil_mail/pages.h"

#include <gtest/gtest.h>

#include "oauth/tokens.h"
#include "quil_mail/request.h"
#include "quil_mail/test_fixture.h"

namespace quil_mail {
namespace {

using core::Json;
using testing::gmail_message;
using testing::graph_message;

class PageTest : public testing::MailTest {
 protected:
  // Messages m1..mN in the inbox, m1 the newest.
  void gmail_inbox(int n) {
    // Each message is one second older than the one before, so m1 is dated 1,699,999,999,000 ms.
    for (int i = 1; i <= n; ++i)
      provider.add_gmail(gmail_message("m" + std::to_string(i), "t" + std::to_string(i), "Subject " + std::to_string(i),
                                       std::to_string(1'700'000'000'000 - i * 1000), {"INBOX"}));
  }
  void graph_inbox(int n) {
    for (int i = 1; i <= n; ++i) {
      char date[32];
      // The time is 100 - i seconds past midnight, so g1 gets 00:01:39 and g35 gets 00:01:05; an i
      // above 100 would give a negative number.
      std::snprintf(date, sizeof date, "2024-01-01T00:%02d:%02dZ", (100 - i) / 60, (100 - i) % 60);
      provider.add_graph(graph_message("g" + std::to_string(i), "c" + std::to_string(i), "S" + std::to_string(i), date));
    }
  }
  static std::vector<std::string> ids(const Page& p) {
    std::vector<std::string> out;
    for (const auto& m : p.messages) out.push_back(m.id);
    return out;
  }
};

// Seven messages need two groups, six fetches and then one, and the result keeps the list order
// whatever order the fetches finish in.
TEST_F(PageTest, GmailFetchesMetadataSixAtATimeInListOrder) {
  connect_google();
  gmail_inbox(7);
  provider.add_gmail(gmail_message("s1", "t9", "Sent", "1700000000000", {"SENT"}));
  provider.hold_metadata(6, 7);

  auto p = page("google", testing::kGoogleAccount, "inbox", std::nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(ids(*p), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
  EXPECT_EQ(p->next, "");
  EXPECT_EQ(provider.max_metadata_in_flight(), 6);

  auto list = provider.requests("/gmail/v1/users/me/messages");
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].target, "/gmail/v1/users/me/messages?maxResults=30&q=in%3Ainbox");
  EXPECT_EQ(list[1].target.substr(list[1].target.find('?')),
            "?format=metadata&metadataHeaders=From&metadataHeaders=To&metadataHeaders=Subject&metadataHeaders=Date");
  for (const auto& r : list) EXPECT_EQ(r.header("Authorization"), "Bearer at-google-ada");

  const auto& m = p->messages[0];
  EXPECT_EQ(m.thread_id, "t1");
  EXPECT_EQ(m.provider, "google");
  EXPECT_EQ(m.account, testing::kGoogleAccount);
  EXPECT_EQ(m.from, "Ada <ada@example.com>");
  EXPECT_EQ(m.subject, "Subject 1");
  EXPECT_EQ(m.preview, "Snippet of m1");
  // 1,700,000,000 s is 22:13:20, and m1 lies one second before it.
  EXPECT_EQ(m.date, "2023-11-14T22:13:19+00:00");
}

TEST_F(PageTest, OneFailedFetchFailsThePageAndNoLaterGroupStarts) {
  connect_google();
  gmail_inbox(7);
  provider.answer("/gmail/v1/users/me/messages/m2", {500, "{}"});
  auto p = page("google", testing::kGoogleAccount, "inbox", std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "Mail provider returned HTTP 500.");
  // The closing slash in the path leaves out the list request. The six are m1 to m6: a failure
  // does not stop the other threads of its group, but m7 is not asked for.
  EXPECT_EQ(provider.requests("/gmail/v1/users/me/messages/").size(), 6u);
}

TEST_F(PageTest, GmailPagesWithItsToken) {
  connect_google();
  gmail_inbox(35);
  auto first = page("google", testing::kGoogleAccount, "inbox", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->messages.size(), 30u);
  ASSERT_FALSE(first->next.empty());
  auto second = page("google", testing::kGoogleAccount, "inbox", first->next);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"m31", "m32", "m33", "m34", "m35"}));
  EXPECT_EQ(second->next, "");
  // Index 0 is the first list request and 1 to 30 are its metadata, so 31 is the list request of
  // the second page.
  EXPECT_NE(provider.requests("/gmail/v1/users/me/messages")[31].target.find("&pageToken=" + first->next),
            std::string::npos);
}

TEST_F(PageTest, AnEmptyGmailListFetchesNothing) {
  connect_google();
  auto p = page("google", testing::kGoogleAccount, "sent", std::nullopt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->messages.empty());
  EXPECT_EQ(p->next, "");
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(PageTest, FolderQueries) {
  connect_google();
  connect_microsoft();
  struct Case {
    const char* folder;
    const char* gmail;
    const char* graph;
  };
  for (const Case& c : {
           Case{"inbox", "q=in%3Ainbox", "/v1.0/me/mailFolders/inbox/messages?"},
           Case{"flagged", "q=is%3Astarred", "/v1.0/me/messages?"},
           Case{"archive", "q=-in%3Ainbox+-in%3Asent+-in%3Adrafts+-in%3Atrash+-in%3Aspam",
                "/v1.0/me/mailFolders/archive/messages?"},
           Case{"sent", "q=in%3Asent", "/v1.0/me/mailFolders/sentitems/messages?"},
       }) {
    SCOPED_TRACE(c.folder);
    // The mailbox is empty, so no metadata request follows the list request and back() finds the
    // latter.
    ASSERT_TRUE(page("google", testing::kGoogleAccount, c.folder, std::nullopt));
    EXPECT_NE(provider.requests().back().target.find(c.gmail), std::string::npos) << provider.requests().back().target;
    ASSERT_TRUE(page("microsoft", testing::kMicrosoftAccount, c.folder, std::nullopt));
    const std::string graph = provider.requests().back().target;
    std::string expected = std::string(c.graph) +
                           "%24top=30&%24select=id%2CconversationId%2Cfrom%2CtoRecipients%2Csubject%2CbodyPreview%2C"
                           "receivedDateTime%2CisRead%2Cflag&%24orderby=receivedDateTime+desc";
    if (std::string_view(c.folder) == "flagged")
      expected += "&%24filter=receivedDateTime+ge+1900-01-01T00%3A00%3A00Z+and+flag%2FflagStatus+eq+%27flagged%27";
    EXPECT_EQ(graph, expected);
    EXPECT_EQ(provider.requests().back().header("Authorization"), "Bearer at-ms-bob");
  }
  const auto before = provider.requests().size();
  // Folder names are case-sensitive. The second call also carries a cursor that is no link, yet
  // the folder error comes first.
  EXPECT_EQ(page("google", testing::kGoogleAccount, "Inbox", std::nullopt).error(), kUnknownFolder);
  EXPECT_EQ(page("microsoft", testing::kMicrosoftAccount, "junk", std::string("x")).error(), kUnknownFolder);
  EXPECT_EQ(provider.requests().size(), before);
}

TEST_F(PageTest, GraphPagesWithItsNextLink) {
  connect_microsoft();
  graph_inbox(35);
  auto first = page("microsoft", testing::kMicrosoftAccount, "inbox", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->messages.size(), 30u);
  EXPECT_EQ(first->messages[0].id, "g1");
  ASSERT_TRUE(first->next.starts_with(provider.base() + "/v1.0/me/mailFolders/inbox/messages?")) << first->next;
  auto second = page("microsoft", testing::kMicrosoftAccount, "inbox", first->next);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"g31", "g32", "g33", "g34", "g35"}));
  EXPECT_EQ(second->next, "");
  // The link is requested exactly as it came, without folder, page size or order added again.
  EXPECT_EQ(provider.base() + provider.requests().back().target, first->next);
}

TEST_F(PageTest, GraphCursorsElsewhereAreRefusedUnsent) {
  connect_microsoft();
  const std::string port = std::to_string(std::stoi(provider.base().substr(provider.base().rfind(':') + 1)));
  struct Case {
    std::string cursor;
    const char* error;
  };
  // The first two rows are not absolute links and give kInvalidPage. The rest are absolute but
  // have a refused host, port, user part, scheme or path. The rows with dot segments, plain and as
  // %2e, would climb out of /v1.0/me/ once resolved, and the last row shows that /v1.0/me itself
  // is refused.
  const std::vector<Case> cases = {
      {"not a link", kInvalidPage},
      {"/v1.0/me/messages", kInvalidPage},
      {"https://127.0.0.1:" + port + "/v1.0/me/messages", kInvalidPageOrigin},
      {"https://localhost:1/v1.0/me/messages", kInvalidPageOrigin},
      {"https://user:pw@localhost:" + port + "/v1.0/me/messages", kInvalidPageOrigin},
      {"http://localhost:" + port + "/v1.0/me/messages", kInvalidPageOrigin},
      {"https://localhost:" + port + "/v1.0/users/eve/messages", kInvalidPageOrigin},
      {"https://localhost:" + port + "/v1.0/me/../users/eve/messages", kInvalidPageOrigin},
      {"https://localhost:" + port + "/v1.0/me/%2e%2e/users/eve", kInvalidPageOrigin},
      {"https://localhost:" + port + "/v1.0/me", kInvalidPageOrigin},
  };
  for (const auto& c : cases) {
    auto p = page("microsoft", testing::kMicrosoftAccount, "inbox", c.cursor);
    ASSERT_FALSE(p) << c.cursor;
    EXPECT_EQ(p.error(), c.error) << c.cursor;
  }
  // The refusal comes before the request, so the token is not sent to any of these addresses.
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(PageTest, ScopeAndTokenTextsPassThrough) {
  // This grant has no mail permission, so page stops at its first check.
  connect_google("openid email");
  EXPECT_EQ(page("google", testing::kGoogleAccount, "inbox", std::nullopt).error(),
            "Reconnect ada@example.com and approve mail permissions. This account's existing grant is missing the "
            "required scope.");

  // The bundle is stored directly rather than through connect_microsoft, so that page meets an
  // expired token and returns the kExpired text unchanged.
  oauth::OAuthTokenBundle stale{"at-old", "microsoft", std::string(oauth::kMicrosoftScopes), std::nullopt, 1};
  ASSERT_TRUE(oauth::persist_bundle(stale, "client", testing::kMicrosoftAccount));
  EXPECT_EQ(page("microsoft", testing::kMicrosoftAccount, "inbox", std::nullopt).error(), oauth::kExpired);
  EXPECT_TRUE(provider.requests().empty());
}

TEST(GmailMessage, InternalDates) {
  struct Case {
    Json internal_date;
    const char* date;
  };
  // The bounds are those of 64-bit nanoseconds, which end at about 9,223,372,036,854.8 ms:
  // 9223372036854 is the last value that fits and 9223372036855 falls back to the header. One
  // leading plus is accepted; a space, an exponent, a double sign or a JSON number is not.
  const std::vector<Case> cases = {
      {"1700000000000", "2023-11-14T22:13:20+00:00"},
      {"1700000000123", "2023-11-14T22:13:20.123+00:00"},
      {"+1700000000000", "2023-11-14T22:13:20+00:00"},
      {"-1", "1969-12-31T23:59:59.999+00:00"},
      {"9223372036854", "2262-04-11T23:47:16.854+00:00"},
      {"9223372036855", "header"},
      {"-9223372036855", "header"},
      {"99999999999999999999", "header"},
      {"17e11", "header"},
      {" 1700000000000", "header"},
      {"+-1", "header"},
      {"", "header"},
      {1700000000000, "header"},
      {nullptr, "header"},
  };
  for (const auto& c : cases) {
    Json m = gmail_message("m", "t", "s", "0", {});
    // Entry 3 is the fixture's Date header, the fallback seen in the rows that expect "header".
    m["payload"]["headers"][3]["value"] = "header";
    if (c.internal_date.is_null())
      m.erase("internalDate");
    else
      m["internalDate"] = c.internal_date;
    // The qualified name calls the function under test; plain gmail_message is the fixture's
    // builder.
    EXPECT_EQ(quil_mail::gmail_message(m, "a").date, c.date) << c.internal_date;
  }
}

TEST(GmailMessage, HeadersLabelsAndSnippet) {
  // Header names match in any ASCII case, so FROM wins as the first match, but labels compare
  // exactly and "unread" is not UNREAD. The entries of the wrong kind (5, 7 and 9) are passed over
  // or read as empty.
  Json m = {{"id", "x"},
            {"labelIds", {"STARRED", "unread", 7}},
            {"snippet", "Tom &amp;amp; Jerry &lt;3"},
            {"payload",
             {{"headers",
               {{{"name", 5}, {"value", "skipped"}},
                {{"name", "FROM"}, {"value", "first@example.com"}},
                {{"name", "From"}, {"value", "second@example.com"}},
                {{"name", "subject"}, {"value", 9}}}}}}};
  const auto r = quil_mail::gmail_message(m, "acct");
  EXPECT_EQ(r.from, "first@example.com");
  EXPECT_EQ(r.subject, "");
  EXPECT_EQ(r.to, "");
  EXPECT_EQ(r.thread_id, "");
  // Decoded once only: "&amp;amp;" becomes "&amp;" and goes no further.
  EXPECT_EQ(r.preview, "Tom &amp; Jerry <3");
  EXPECT_TRUE(r.flagged);
  EXPECT_FALSE(r.unread);
  // An array in place of the message object reads as empty fields.
  EXPECT_EQ(quil_mail::gmail_message(Json::array({1, 2}), "acct").id, "");
}

TEST(GraphMessage, AddressesAndFlags) {
  auto address = [](Json name, Json email) {
    Json a = {{"emailAddress", Json::object()}};
    if (!name.is_null()) a["emailAddress"]["name"] = name;
    if (!email.is_null()) a["emailAddress"]["address"] = email;
    return a;
  };
  EXPECT_EQ(graph_address(address("", "a@x.com")), "a@x.com");
  EXPECT_EQ(graph_address(address(nullptr, "a@x.com")), "a@x.com");
  EXPECT_EQ(graph_address(address("Ann", "a@x.com")), "Ann <a@x.com>");
  EXPECT_EQ(graph_address(Json("junk")), "");

  Json m = {{"id", "g"},
            {"conversationId", "c"},
            {"toRecipients", {address("Ann", "a@x.com"), Json(5), address("", "b@x.com")}},
            {"isRead", false},
            {"flag", {{"flagStatus", "flagged"}}}};
  auto r = quil_mail::graph_message(m, "acct");
  // The recipient 5 has no address but still takes a place, hence the two commas in a row.
  EXPECT_EQ(r.to, "Ann <a@x.com>, , b@x.com");
  EXPECT_EQ(r.thread_id, "c");
  EXPECT_TRUE(r.unread);
  EXPECT_TRUE(r.flagged);
  for (Json read : {Json(true), Json("false"), Json(nullptr)}) {
    m["isRead"] = read;
    EXPECT_FALSE(quil_mail::graph_message(m, "acct").unread) << read;
  }
  // flag has to be an object: the same word as a bare string does not count.
  m["flag"] = "flagged";
  EXPECT_FALSE(quil_mail::graph_message(m, "acct").flagged);
}

}  // namespace
}  // namespace quil_mail
