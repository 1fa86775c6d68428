// Address, host and registry rules, the account record, and the Keychain-only commands.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "email_imap/accounts.h"
#include "email_imap/settings.h"
#include "email_imap/smtp.h"
#include "email_imap/sync.h"
#include "platform/testing/memory_keychain.h"
#include "vault/vault.h"

namespace email_imap {
namespace {

using platform::KeychainStatus;
using platform::MemoryKeychain;

// gtest builds a new fixture object for each test, so each one starts with an empty keychain.
// SetUp installs it in the vault and TearDown takes it out again, so no later test sees these
// items.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { vault::set_keychain(keychain); }
  void TearDown() override { vault::set_keychain(nullptr); }

  // ASSERT_TRUE needs a void function and returns only from this helper; after a failed write the
  // calling test still runs on.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(vault::set(kService, key, value));
  }
  // Reads the keychain object directly. Any find failure becomes nullopt, not just a missing item,
  // while an item stored as "" comes back as an empty string, so tests can tell the two apart.
  std::optional<std::string> get(const std::string& key) {
    auto r = keychain->find(kService, key);
    if (!r) return std::nullopt;
    return *r;
  }

  // Shared with the vault, so a test can inject failures and count items behind the code it is
  // calling.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
};

TEST(AddressRule, AcceptsAndRefuses) {
  // 254 minus the two bytes of "@d" gives 252 letters, so the next line sits exactly on the limit
  // and the one after it a byte over.
  std::string local(254 - std::string("@d").size(), 'a');
  EXPECT_TRUE(validate_address(local + "@d"));                     // 254 bytes
  EXPECT_FALSE(validate_address(local + "a@d"));                   // 255 bytes
  EXPECT_TRUE(validate_address("x@localhost"));                    // no dot needed
  // Looser than read_mailbox, which takes only ASCII atext: an address may pass here and still be
  // refused when sending.
  EXPECT_TRUE(validate_address("Ünï\"code@exämple"));
  // Commas would split the registry list. The byte escapes are U+00A0 and U+3000, spaces outside
  // ASCII; their literals are cut before "b" because b is a hex digit and would otherwise join the
  // escape.
  for (const char* bad : {"a,b@c.example", "a b@c.example", "a@b@c.example", "@c.example", "a@", "abc",
                          "a\tb@c", "a\xC2\xA0" "b@c", "a\xE3\x80\x80" "b@c", "", "a\nb@c"}) {
    auto r = validate_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), kInvalidAddress);
  }
  // The explicit length keeps the NUL. Without it the string would end at "a" and be refused for
  // lacking an @, which proves nothing about NUL.
  EXPECT_FALSE(validate_address(std::string("a\0b@c", 5)));
}

TEST(AddressRule, CanonicalLowersOnlyTheDomain) {
  EXPECT_EQ(canonical_address("  Ann.Lee@Mail.EXAMPLE "), "Ann.Lee@mail.example");
  // Only ASCII letters are lowered: the B of the domain changes, the Ä before it does not.
  EXPECT_EQ(canonical_address("Ä@ÄB.Example"), "Ä@Äb.example");
}

TEST(HostRule, KindsAndHosts) {
  EXPECT_EQ(imap_host("imap", std::string(" Mail.Example.COM ")).value(), "mail.example.com");
  EXPECT_EQ(imap_host("imap", std::string("127.0.0.1")).value(), "127.0.0.1");
  EXPECT_EQ(imap_host("imap", std::string("localhost")).value(), "localhost");
  // For icloud the given host is ignored and the settings decide; the next line pins the default
  // value.
  EXPECT_EQ(imap_host("icloud", std::string("ignored.example")).value(), settings()->icloud_imap_host);
  EXPECT_EQ(imap_host("icloud", std::nullopt).value(), "imap.mail.me.com");

  EXPECT_EQ(imap_host("imap", std::nullopt).error(), kEnterHost);
  EXPECT_EQ(imap_host("imap", std::string(" \t ")).error(), kEnterHost);
  // Kinds are matched by exact case. The host "h" is acceptable, so the kind alone causes the
  // error.
  for (const char* kind : {"gmail", "outlook", "IMAP", "iCloud", ""})
    EXPECT_EQ(imap_host(kind, std::string("h")).error(), kBadKind) << kind;

  std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 bytes, the
  // longest host accepted.
  std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  EXPECT_TRUE(imap_host("imap", host253));
  // In the first entry the last label grows only to 62, so just the total length is wrong. The
  // lone 64-letter label is the reverse: a short host with one label too long.
  for (const std::string& bad :
       {host253 + "b", std::string("mail.example:993"), std::string("imaps://mail.example"),
        std::string("mail.example/x"), std::string("me@mail.example"), std::string("mail_x.example"),
        std::string("mail.example."), std::string(".mail"), std::string("a..b"), std::string(64, 'a'),
        std::string("-mail.example"), std::string("mail-.example"), std::string("::1"),
        std::string("m\xC3\xA4il.example")})
    EXPECT_EQ(imap_host("imap", bad).error(), kBadHost) << bad;
}

TEST(Registry, SplitsTrimsAndKeepsOrder) {
  EXPECT_TRUE(registry_addresses("").empty());
  // Blank pieces are dropped, but the repeated b@x stays; removing an account must therefore
  // remove each of its entries.
  EXPECT_EQ(registry_addresses(" b@x , ,a@x,,b@x "), (std::vector<std::string>{"b@x", "a@x", "b@x"}));
}

TEST(AccountRecord, LabelAndBadge) {
  // An empty label that was given is kept, whereas a missing one falls back to the address.
  // Comparing the dump also fixes the order of the keys.
  auto a = to_json(account("icloud", "ann@icloud.com", std::string("")));
  EXPECT_EQ(a.dump(),
            R"({"id":"imap-ann@icloud.com","kind":"icloud","label":"","address":"ann@icloud.com",)"
            R"("connected":true,"badge":"iCloud"})");
  auto b = account("imap", "bo@x.example", std::nullopt);
  EXPECT_EQ(b.label, "bo@x.example");
  EXPECT_EQ(b.badge, "IMAP");
}

TEST(SyncRange, LastFifteenBySequenceNumber) {
  EXPECT_EQ(sequence_set(1), "1:1");
  EXPECT_EQ(sequence_set(10), "1:10");
  EXPECT_EQ(sequence_set(14), "1:14");
  EXPECT_EQ(sequence_set(15), "1:15");
  EXPECT_EQ(sequence_set(16), "2:16");
  // The range includes both ends, so it starts at 100 - 15 + 1 = 86; with 15 messages or fewer it
  // starts at 1.
  EXPECT_EQ(sequence_set(100), "86:100");
}

TEST_F(KeychainTest, ConnectRefusesBadInputBeforeAnyNetwork) {
  struct Case {
    const char* kind;
    const char* address;
    std::optional<std::string> password, host;
    const char* error;
  } cases[] = {
      {"imap", "no-at-sign", "pw", "h.example", kInvalidAddress},
      {"imap", "a@b.example", "pw", std::nullopt, kEnterHost},
      {"gmail", "a@b.example", "pw", "h.example", kBadKind},
      {"imap", "a@b.example", std::nullopt, "h.example", kEnterPassword},
      {"imap", "a@b.example", "   ", "h.example", kEnterPassword},
      {"icloud", "a@b.example", "   ", std::nullopt, kEnterIcloudPassword},
      {"imap", "a@b.example", "pw\nx", "h.example", kBadPassword},
      {"imap", "a@b.example", std::string("pw\0", 3), "h.example", kBadPassword},
  };
  // Each row has one bad field, so the rows say nothing about which check wins when several fail.
  // The icloud row needs no host.
  for (const auto& c : cases) {
    auto r = connect(c.kind, c.address, std::nullopt, c.password, c.host);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(keychain->item_count(), 0u);
  // The keychain is still empty here: an address alone is not enough to register an account.
  EXPECT_EQ(register_account("a@b.example").error(), kRegisterRefused);
}

TEST_F(KeychainTest, ListKeepsRegistryOrderAndSkipsUnverified) {
  EXPECT_EQ(list_accounts().value().dump(), "[]");
  put("imap.accounts", "b@x.example,a@x.example,c@x.example,gone@x.example");
  put("imap.b@x.example.verified", "true");
  put("imap.b@x.example.kind", "icloud");
  put("imap.a@x.example.verified", "true");  // kind missing: imap
  // Only "true" counts as verified, so c is skipped, as is gone, which has no items at all.
  put("imap.c@x.example.verified", "yes");
  auto list = list_accounts().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["address"], "b@x.example");
  EXPECT_EQ(list[0]["badge"], "iCloud");
  EXPECT_EQ(list[1]["kind"], "imap");
  EXPECT_EQ(list[1]["label"], "a@x.example");

  keychain->fail(MemoryKeychain::Op::find, KeychainStatus::not_available);
  EXPECT_EQ(list_accounts().error(), kKeychainUnavailable);
  keychain->fail(MemoryKeychain::Op::find, KeychainStatus::auth_failed);
  EXPECT_EQ(list_accounts().error(), kKeychainReadFailed);
}

TEST_F(KeychainTest, DisconnectRemovesItemsAndEveryEntry) {
  EXPECT_TRUE(disconnect("never@x.example").value());
  EXPECT_EQ(get("imap.accounts"), "");  // created empty

  put("imap.accounts", "a@x.example,b@x.example,a@x.example");
  for (const char* item : {"password", "kind", "host", "verified"}) put(std::string("imap.a@x.example.") + item, "v");
  EXPECT_TRUE(disconnect("  a@X.Example ").value());
  EXPECT_EQ(get("imap.accounts"), "b@x.example");
  // Five items were stored; what remains is the registry itself.
  EXPECT_EQ(keychain->item_count(), 1u);

  EXPECT_EQ(disconnect("bad address").error(), kInvalidAddress);
  keychain->fail(MemoryKeychain::Op::remove, KeychainStatus::not_available);
  EXPECT_EQ(disconnect("b@x.example").error(), kKeychainUnavailable);
  keychain->fail(MemoryKeychain::Op::remove, KeychainStatus::auth_failed);
  EXPECT_EQ(disconnect("b@x.example").error(), kKeychainRemoveFailed);
  EXPECT_EQ(get("imap.accounts"), "b@x.example");  // left as it was
}

TEST_F(KeychainTest, SyncReportsAccountsWithoutNetwork) {
  EXPECT_EQ(sync().value().dump(), R"({"accounts":[],"errors":[],"items":[]})");
  // One address per outcome: no password, not verified, unsupported kind, and no host with the
  // kind defaulting to imap. The unverified one is passed over without an error, so four addresses
  // give three errors, in registry order.
  put("imap.accounts", "nopw@x.example,unverified@x.example,gmail@x.example,nohost@x.example");
  put("imap.unverified@x.example.password", "pw");
  put("imap.gmail@x.example.password", "pw");
  put("imap.gmail@x.example.verified", "true");
  put("imap.gmail@x.example.kind", "gmail");
  put("imap.nohost@x.example.password", "pw");
  put("imap.nohost@x.example.verified", "true");
  auto r = sync().value();
  EXPECT_EQ(r["errors"], core::OrderedJson::array({kNoPassword, kBadKind, kEnterHost}));
  EXPECT_TRUE(r["accounts"].empty());

  // One unreadable kind fails the whole command.
  keychain->fail(MemoryKeychain::Op::find, KeychainStatus::other);
  EXPECT_EQ(sync().error(), kKeychainReadFailed);
}

TEST_F(KeychainTest, SendRefusesBeforeAnyNetwork) {
  put("imap.a@corp.example.password", "pw");
  put("imap.a@me.com.password", "pw");
  EXPECT_EQ(send("a@corp.example", "b@x.example", "s", "b").error(), kCustomAccount);
  // send builds its keys from the address as given, so another case or a leading space finds no
  // password. That lookup comes before the host choice, hence this error and not kCustomAccount.
  EXPECT_EQ(send("a@CORP.example", "b@x.example", "s", "b").error(), kNoStoredPassword);
  EXPECT_EQ(send(" a@corp.example", "b@x.example", "s", "b").error(), kNoStoredPassword);
  EXPECT_EQ(send("a@me.com", "not a mailbox", "s", "b").error(), "Missing domain or user");

  EXPECT_EQ(smtp_host("imap", "a@icloud.com").value(), "smtp.mail.me.com");
  EXPECT_EQ(smtp_host("imap", "a@mac.com").value(), "smtp.mail.me.com");
  EXPECT_EQ(smtp_host("imap", "a@ICLOUD.COM").error(), kCustomAccount);
  // "notme.com" ends in "me.com", but the character before the match is "t", not "@".
  EXPECT_EQ(smtp_host("imap", "a@notme.com").error(), kCustomAccount);
  EXPECT_EQ(smtp_host("gmail", "a@x.example").value(), "smtp.gmail.com");
  EXPECT_EQ(smtp_host("outlook", "a@x.example").value(), "smtp.office365.com");
  EXPECT_EQ(smtp_host("icloud", "a@x.example").value(), "smtp.mail.me.com");
}

}  // namespace
}  // namespace email_imap
