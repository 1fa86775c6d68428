// Connect, list, sync and disconnect against a real dovecot on loopback.

#include <gtest/gtest.h>

#include <memory>

#include "core/time.h"
#include "email_imap/accounts.h"
#include "email_imap/imap_client.h"
#include "email_imap/settings.h"
#include "email_imap/sync.h"
#include "email_imap/test_servers.h"
#include "platform/testing/memory_keychain.h"
#include "vault/vault.h"

namespace email_imap {
namespace {

namespace fs = std::filesystem;
using testing::Dovecot;

constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = " pw \"with\" \\ quotes";

// 1767225600 is 2026-01-01T00:00:00Z and each message is an hour later than the one before, so
// message 20 is dated 20:00 UTC that day. The last field is true for message 3 alone, the one that
// starts out as seen.
std::vector<Dovecot::Message> seeded(int count) {
  std::vector<Dovecot::Message> out;
  for (int i = 1; i <= count; ++i)
    out.push_back({"Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@Example.ORG>",
                   "Subject " + std::to_string(i), 1767225600L + i * 3600L, i == 3});
  return out;
}

// One dovecot with twenty messages serves the whole suite, so a test must leave the mailbox as it
// found it. Keychain and settings are set up anew for each test.
class DovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Dovecot(kUser, kPassword, seeded(20)); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    vault::set_keychain(keychain);
    Settings s;
    s.imap_port = server->port();
    s.ca_file = server->ca_file();
    s.imap_timeout = std::chrono::seconds(5);
    set_settings(s);
  }
  void TearDown() override {
    vault::set_keychain(nullptr);
    set_settings({});
  }
  std::optional<std::string> item(const std::string& key) { return vault::get(kService, key).value(); }

  static Dovecot* server;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
};
Dovecot* DovecotTest::server = nullptr;

TEST_F(DovecotTest, ConnectStoresTheAccountListAndDisconnect) {
  // The password goes out as a quoted string, surrounding spaces, quotes and backslash kept.
  auto first = connect("imap", "  alice@EXAMPLE.test ", std::string("Work"), std::string(kPassword),
                       std::string(" LocalHost "));
  ASSERT_TRUE(first) << first.error();
  // Outer spaces are gone and the domain is in small letters, here and in the item keys below.
  EXPECT_EQ((*first)["id"], "imap-alice@example.test");
  EXPECT_EQ((*first)["label"], "Work");
  EXPECT_EQ((*first)["badge"], "IMAP");
  EXPECT_EQ(item("imap.alice@example.test.password"), kPassword);
  EXPECT_EQ(item("imap.alice@example.test.kind"), "imap");
  EXPECT_EQ(item("imap.alice@example.test.host"), "localhost");
  EXPECT_EQ(item("imap.alice@example.test.verified"), "true");

  // Again, by IP address and with other capitals: same item set, one registry entry.
  ASSERT_TRUE(vault::set(kService, "imap.accounts", "other@x.example,alice@example.test"));
  auto again = connect("imap", "alice@Example.Test", std::nullopt, std::string(kPassword), std::string("127.0.0.1"));
  ASSERT_TRUE(again) << again.error();
  // The earlier label "Work" was not stored, so a connect without one falls back to the address.
  EXPECT_EQ((*again)["label"], "alice@example.test");
  // The address was already registered, so it stays second and is not repeated.
  EXPECT_EQ(item("imap.accounts"), "other@x.example,alice@example.test");
  EXPECT_EQ(item("imap.alice@example.test.host"), "127.0.0.1");

  auto list = list_accounts().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["label"], "alice@example.test");

  EXPECT_TRUE(disconnect("alice@example.test").value());
  EXPECT_EQ(item("imap.accounts"), "other@x.example");
  // What remains is the registry item itself; the four items of alice are gone.
  EXPECT_EQ(keychain->item_count(), 1u);
  EXPECT_TRUE(list_accounts().value().empty());
}

TEST_F(DovecotTest, ConnectFailuresStoreNothing) {
  // The server is reached and refuses the login. The cases below fail earlier: at connecting, at
  // resolving the name and in the TLS handshake.
  auto wrong = connect("imap", kUser, std::nullopt, std::string("nope"), std::string("localhost"));
  EXPECT_EQ(wrong.error(), kLoginRejected);

  Settings s = *settings();
  s.imap_port = testing::free_port();  // nothing listens there
  set_settings(s);
  EXPECT_EQ(connect("imap", kUser, std::nullopt, std::string(kPassword), std::string("127.0.0.1")).error(),
            kConnectFailed);
  // The .invalid domain is reserved and does not resolve, so this case needs no outside name
  // server to behave in a special way.
  EXPECT_EQ(connect("imap", kUser, std::nullopt, std::string(kPassword), std::string("no-such-host.invalid")).error(),
            kResolveFailed);

  // A certificate from another CA, and one that does not name the host.
  s.imap_port = server->port();
  testing::ScratchDir other;
  testsupport::TestCa other_ca(other.path());
  // The server keeps its certificate and only the trusted CA changes, so the handshake fails
  // before any password is sent.
  s.ca_file = other_ca.ca_cert_path().string();
  set_settings(s);
  EXPECT_EQ(connect("imap", kUser, std::nullopt, std::string(kPassword), std::string("localhost")).error(), kTlsFailed);
  // Checked once at the end: an item stored by any of the failed attempts would still be there.
  EXPECT_EQ(keychain->item_count(), 0u);
}

TEST_F(DovecotTest, SyncReadsTheNewestFifteenAndLeavesFlags) {
  // Stores working items for alice first; the next write then replaces the registry to add the two
  // accounts that cannot sync.
  ASSERT_TRUE(connect("imap", kUser, std::nullopt, std::string(kPassword), std::string("localhost")));
  // A second account whose stored password no longer works, and one without a password.
  ASSERT_TRUE(vault::set(kService, "imap.accounts", "alice@example.test,bob@example.test,carol@example.test"));
  // bob gets a full set of items with a wrong password, while carol exists only as a name in the
  // registry.
  for (auto [k, v] : {std::pair{"password", "stale"}, {"kind", "imap"}, {"host", "localhost"}, {"verified", "true"}})
    ASSERT_TRUE(vault::set(kService, std::string("imap.bob@example.test.") + k, v));

  // Set to the epoch, so a time taken from the clock instead of the message would show up as 1970
  // below.
  core::ManualClock clock(core::TimePoint{});
  auto r = sync(clock);
  ASSERT_TRUE(r) << r.error();
  const auto& out = *r;
  // Errors follow the registry order, bob before carol, and neither stops alice from being read.
  EXPECT_EQ(out["errors"], core::OrderedJson::array({kSyncLoginRejected, kNoPassword}));
  ASSERT_EQ(out["accounts"].size(), 1u);
  EXPECT_EQ(out["accounts"][0]["badge"], "imap \u00B7 live");
  EXPECT_EQ(out["accounts"][0]["label"], "alice@example.test");

  const auto& items = out["items"];
  ASSERT_EQ(items.size(), 15u);
  // Newest first: messages 20 down to 6.
  for (int i = 0; i < 15; ++i) {
    // i = 0 gives message 20 and i = 14 gives message 6.
    int n = 20 - i;
    EXPECT_EQ(items[i]["title"], "Subject " + std::to_string(n));
    // The sender's host keeps its capitals, unlike the domain of an account address.
    EXPECT_EQ(items[i]["people"], core::OrderedJson::array({"s" + std::to_string(n) + "@Example.ORG"}));
  }
  const auto& top = items[0];
  std::string uid = top["sourceMessageIds"][0];
  EXPECT_EQ(top["id"], "imap-alice@example.test-" + uid);
  EXPECT_EQ(top["ask"], top["title"]);
  EXPECT_EQ(top["status"], "needs-reply");
  EXPECT_EQ(top["accountIds"], core::OrderedJson::array({"imap-alice@example.test"}));
  EXPECT_EQ(top["threadCount"], 1);
  // The file time of message 20, as dovecot reports it in its own zone (UTC here or not).
  std::string at = top["lastAt"];
  // 19 characters of date and time plus 6 of offset, such as +00:00, and no fraction.
  ASSERT_EQ(at.size(), 25u) << at;
  // The last digit of the day is left open because 20:00 UTC is already 2 January in zones from
  // +04:00 eastwards.
  EXPECT_NE(at.find("2026-01-0"), std::string::npos) << at;

  // BODY.PEEK: nothing became \Seen; message 3 kept its flag.
  int seen = 0, total = 0;
  for (const char* sub : {"cur", "new"})
    for (auto& e : fs::directory_iterator(server->maildir() / sub)) {
      ++total;
      std::string name = e.path().filename().string();
      // Maildir keeps flags in the file name after ":2,", with S for seen. Both directories are
      // read because a message moves from new to cur once a client has opened the mailbox.
      auto info = name.find(":2,");
      if (info != std::string::npos && name.find('S', info) != std::string::npos) ++seen;
    }
  EXPECT_EQ(total, 20);
  // Only message 3. A fetch that set the flag would raise this to as many as 16.
  EXPECT_EQ(seen, 1);
}

TEST_F(DovecotTest, ClientReportsExistsAndRawRecords) {
  auto conn = connect_tls("localhost");
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE((*conn)->login(kUser, kPassword));
  EXPECT_EQ((*conn)->select("INBOX").value(), 20u);
  // A range with equal ends asks for one message, the newest of the twenty.
  auto records = (*conn)->fetch("20:20", kFetchItems);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  const FetchRecord& r = records->front();
  // These fields are optional in a record, so they are checked before the lines below dereference
  // them.
  ASSERT_TRUE(r.uid && r.envelope && r.internal_date);
  ASSERT_EQ(r.envelope->from.size(), 1u);
  EXPECT_EQ(r.envelope->from[0].name, "Sender 20");
  EXPECT_EQ(internal_date_rfc3339(*r.internal_date).value().substr(0, 10), "2026-01-01");
  (*conn)->logout();
}

}  // namespace
}  // namespace email_imap
