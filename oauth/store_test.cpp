/*
 * Runs the account store against an in-memory keychain and checks three things: how per-account
 * keys are derived, how saving and disconnecting change an account's items and its index record,
 * and how accounts under the older one-per-provider keys are migrated. Tests seed raw items with
 * put, call the store, then read raw items back with item, so key names and the exact index text
 * are pinned along with the returned values. gtest builds a new fixture, and with it an empty
 * keychain, for each TEST_F, so no test relies on another.
 */
#include "oauth/store.h"

#include <gtest/gtest.h>

#include "oauth/test_fixture.h"

namespace oauth {
namespace {

using platform::KeychainStatus;
using Op = platform::MemoryKeychain::Op;
using testing::kNow;
using testing::OAuthTest;

// Key of the one item that holds the account list as a JSON array; the array order is the order in
// which accounts are listed.
constexpr const char* kIndex = "oauth.accounts";

// Takes the provider first, while the braces fill the struct in its own order: access, provider,
// scope, refresh, expiry. The default expiry matches a one-hour grant saved with a 60 second
// margin: 3600 - 60 = 3540.
OAuthTokenBundle bundle(std::string provider, std::string access, std::optional<std::string> refresh,
                        std::string scope = "s1 s2", std::uint64_t expires_at = kNow + 3540) {
  return {std::move(access), std::move(provider), std::move(scope), std::move(refresh), expires_at};
}

TEST(OAuthAccountPrefix, DigestOfTheLowerCasedAddress) {
  const auto p = account_prefix("google", "Ada@Example.com");
  EXPECT_EQ(p, account_prefix("google", "ada@example.COM"));
  EXPECT_EQ(p.rfind("oauth.google.account.", 0), 0u);
  // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters including one padding
  // sign; dropping that sign leaves 43.
  EXPECT_EQ(p.size(), std::string("oauth.google.account.").size() + 43);
  EXPECT_EQ(p.find_first_of("+/="), std::string::npos);
  EXPECT_NE(account_prefix("microsoft", "ada@example.com"), p);
  // The offsets skip the fixed parts: "oauth.microsoft.account." has 24 characters and
  // "oauth.google.account." has 21.
  EXPECT_EQ(account_prefix("microsoft", "ada@example.com").substr(24), p.substr(21));  // same digest
  // Lower-casing has to cover letters outside ASCII too, or these two spellings would get separate
  // sets of items.
  EXPECT_EQ(account_prefix("google", "ÉLODIE@example.com"), account_prefix("google", "élodie@example.com"));
  EXPECT_NE(account_prefix("google", " ada@example.com"), p);  // nothing is trimmed
  // SHA-256("a@b.c"), base64url without padding.
  EXPECT_EQ(account_prefix("google", "A@B.C"), "oauth.google.account.1kiyQ6PoF-qjMJ4A4YNIPyhnuq31IgmfDCEhdwU2slo");
}

// A missing index counts as an empty list, not as an error.
TEST_F(OAuthTest, NothingStoredListsNothing) {
  EXPECT_EQ(oauth_list_accounts().value(), std::vector<OAuthConnection>{});
  EXPECT_TRUE(connected_accounts().empty());
}

TEST_F(OAuthTest, SavingWritesTheItemsAndMovesTheRecordToTheEnd) {
  put("oauth.google.access", "legacy-access");
  put("oauth.google.refresh", "legacy-refresh");
  put("oauth.google.scopes", "legacy-scopes");
  ASSERT_TRUE(persist_bundle(bundle("google", "a1", "r1"), "cid-1", "Ada@Example.com"));
  // Same address, other provider: this adds a second record behind Google's, so the later Google
  // save has something to move past.
  ASSERT_TRUE(persist_bundle(bundle("microsoft", "m1", "mr1", "Mail.Send"), "mcid", "Ada@Example.com"));
  const auto p = account_prefix("google", "ada@example.com");
  EXPECT_EQ(item(p + ".access"), "a1");
  EXPECT_EQ(item(p + ".refresh"), "r1");
  EXPECT_EQ(item(p + ".expires_at"), std::to_string(kNow + 3540));
  EXPECT_EQ(item(p + ".clientId"), "cid-1");
  EXPECT_EQ(item(p + ".scopes"), "s1 s2");
  EXPECT_EQ(item(p + ".email"), "Ada@Example.com");
  // The client id is written twice, under the account and under the provider-wide key, while the
  // legacy access and refresh items are dropped by the save.
  EXPECT_EQ(item("oauth.google.clientId"), "cid-1");
  EXPECT_EQ(item("oauth.google.access"), std::nullopt);
  EXPECT_EQ(item("oauth.google.refresh"), std::nullopt);
  EXPECT_EQ(item("oauth.google.scopes"), "legacy-scopes");  // stays until the last disconnect

  // The same address in other letter case replaces its record, without a refresh token
  // keeping the stored one.
  auto saved = persist_bundle(bundle("google", "a2", std::nullopt, "s3"), "cid-2", "ADA@example.com");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (OAuthConnection{"google", "ADA@example.com", "s3"}));
  EXPECT_EQ(item(p + ".refresh"), "r1");
  EXPECT_EQ(item(p + ".access"), "a2");
  // The index held google, microsoft before this save. The old Google record is taken out and the
  // new one appended, which gives microsoft, google. Comparing the raw text also pins the field
  // order and the lack of spaces.
  EXPECT_EQ(item(kIndex),
            R"([{"provider":"microsoft","email":"Ada@Example.com","scopes":"Mail.Send"},)"
            R"({"provider":"google","email":"ADA@example.com","scopes":"s3"}])");
  EXPECT_EQ(connected_accounts(), (std::vector<std::pair<std::string, std::string>>{
                                      {"microsoft", "Ada@Example.com"}, {"google", "ADA@example.com"}}));
}

TEST_F(OAuthTest, ABrokenIndexIsReportedAndNeverRepaired) {
  put(kIndex, "not json");
  EXPECT_EQ(oauth_list_accounts().error(), kIndexUnreadable);
  // connected_accounts has no way to report an error, so an unreadable index looks like no
  // accounts at all; oauth_list_accounts is the call that tells the two apart.
  EXPECT_TRUE(connected_accounts().empty());
  EXPECT_EQ(persist_bundle(bundle("google", "a1", "r1"), "cid", "ada@example.com").error(), kIndexUnreadable);
  // The account's items are written even though the save fails on the index, so an error from
  // persist_bundle does not mean that nothing was stored.
  EXPECT_EQ(item(account_prefix("google", "ada@example.com") + ".access"), "a1");
  EXPECT_EQ(item(kIndex), "not json");
  // Valid JSON of the wrong shape is refused as well: an object instead of an array, a record
  // without scopes, and scopes that are not a string.
  for (const char* broken : {R"({})", R"([{"provider":"google","email":"a@b"}])", R"([{"provider":"google","email":"a@b","scopes":1}])"}) {
    put(kIndex, broken);
    EXPECT_EQ(oauth_list_accounts().error(), kIndexUnreadable) << broken;
  }
  // Unknown fields are tolerated and an empty scopes string is a valid value.
  put(kIndex, R"([{"provider":"google","email":"a@b","scopes":"","extra":1}])");
  EXPECT_EQ(oauth_list_accounts().value(), (std::vector<OAuthConnection>{{"google", "a@b", ""}}));
}

TEST_F(OAuthTest, KeychainStatusesBecomeTheStoresTexts) {
  keychain->fail(Op::find, KeychainStatus::not_available);
  EXPECT_EQ(oauth_list_accounts().error(), kKeychainUnavailable);
  keychain->fail(Op::find, KeychainStatus::auth_failed);
  EXPECT_EQ(oauth_list_accounts().error(), kReadFailed);
  // An injected status stays in force until it is replaced, so reads are restored here before the
  // failing add is tested on its own.
  keychain->fail(Op::find, KeychainStatus::ok);
  keychain->fail(Op::add, KeychainStatus::other);
  EXPECT_EQ(persist_bundle(bundle("google", "a", "r"), "c", "a@b").error(), kSaveFailed);
  keychain->fail(Op::add, KeychainStatus::ok);
  // Gives the next save a legacy item to delete, so that the refused removal is met after the new
  // items are stored.
  put("oauth.google.refresh", "legacy");
  keychain->fail(Op::remove, KeychainStatus::auth_failed);
  EXPECT_EQ(persist_bundle(bundle("google", "a", "r"), "c", "a@b").error(), kLegacyNotMigrated);
  EXPECT_EQ(oauth_list_accounts()->size(), 1u);  // the index already holds it
  // A refused delete leaves the record in the index, so the account is still listed afterwards.
  EXPECT_EQ(oauth_disconnect_account("google", "a@b").error(), kDeleteFailed);
  EXPECT_EQ(oauth_list_accounts()->size(), 1u);
}

TEST_F(OAuthTest, DisconnectRemovesTheAccountAndTheLegacyItemsWithTheLast) {
  // The two saves below clear .access and .refresh; the other three stay until the last Google
  // account goes.
  for (const char* suffix : {".access", ".refresh", ".expires_at", ".scopes", ".email"})
    put(std::string("oauth.google") + suffix, "legacy");
  put("oauth.google.clientSecret", "secret");
  ASSERT_TRUE(persist_bundle(bundle("google", "a1", "r1"), "cid", "one@example.com"));
  ASSERT_TRUE(persist_bundle(bundle("google", "a2", "r2"), "cid", "two@example.com"));
  ASSERT_TRUE(persist_bundle(bundle("microsoft", "m", "mr"), "mcid", "one@example.com"));

  // Provider names are matched with their letter case, unlike addresses, which line up in any case
  // further down.
  EXPECT_EQ(oauth_disconnect_account("Google", "one@example.com").error(), kUnsupportedProvider);
  const auto before = keychain->item_count();
  EXPECT_EQ(oauth_disconnect_account("google", "three@example.com").error(), kNoLongerConnected);
  EXPECT_EQ(keychain->item_count(), before);

  EXPECT_TRUE(oauth_disconnect_account("google", "ONE@example.com").value());
  EXPECT_EQ(item(account_prefix("google", "one@example.com") + ".access"), std::nullopt);
  EXPECT_EQ(item(account_prefix("google", "one@example.com") + ".email"), std::nullopt);
  EXPECT_EQ(item("oauth.google.scopes"), "legacy");  // another Google account remains
  // The provider is part of the prefix, so the same address at Microsoft keeps its items.
  EXPECT_EQ(item(account_prefix("microsoft", "one@example.com") + ".access"), "m");

  EXPECT_TRUE(oauth_disconnect_account("google", "two@example.com").value());
  for (const char* suffix : {".access", ".refresh", ".expires_at", ".scopes", ".email"})
    EXPECT_EQ(item(std::string("oauth.google") + suffix), std::nullopt) << suffix;
  // The provider-wide client id and secret outlive the last account; only the account-related
  // legacy items go with it.
  EXPECT_EQ(item("oauth.google.clientId"), "cid");
  EXPECT_EQ(item("oauth.google.clientSecret"), "secret");
  EXPECT_EQ(item(kIndex), R"([{"provider":"microsoft","email":"one@example.com","scopes":"s1 s2"}])");
  EXPECT_TRUE(oauth_disconnect_account("microsoft", "one@example.com").value());
  // The emptied index stays stored as an empty array; the item itself is not removed.
  EXPECT_EQ(item(kIndex), "[]");
}

TEST_F(OAuthTest, ALegacyAccountIsMigratedOnTheFirstListing) {
  put("oauth.google.access", "legacy-token");
  // Still 100 seconds ahead of the test clock, so the migration can use the stored token as it is
  // and needs no refresh. The address comes from the provider double's userinfo answer.
  put("oauth.google.expires_at", std::to_string(kNow + 100));
  put("oauth.google.refresh", "legacy-refresh");
  put("oauth.google.scopes", "openid email");
  put("oauth.google.clientId", "legacy-cid");
  EXPECT_EQ(connected_accounts(), (std::vector<std::pair<std::string, std::string>>{{"google", "Ada@Example.com"}}));
  const auto p = account_prefix("google", "ada@example.com");
  EXPECT_EQ(item(p + ".access"), "legacy-token");
  EXPECT_EQ(item(p + ".refresh"), "legacy-refresh");
  EXPECT_EQ(item(p + ".expires_at"), std::to_string(kNow + 100));
  EXPECT_EQ(item(p + ".scopes"), "openid email");
  EXPECT_EQ(item(p + ".clientId"), "legacy-cid");
  EXPECT_EQ(item("oauth.google.access"), std::nullopt);
  EXPECT_EQ(item("oauth.google.refresh"), std::nullopt);
  EXPECT_TRUE(requests_to("/google/token").empty());
  // The second listing finds the account in the index and does not add it again.
  EXPECT_EQ(connected_accounts().size(), 1u);
}

TEST_F(OAuthTest, ALegacyAccountWithoutClientIdMigratesWithAnEmptyOne) {
  put("oauth.microsoft.access", "legacy-token");
  put("oauth.microsoft.expires_at", std::to_string(kNow + 100));
  EXPECT_EQ(connected_accounts(), (std::vector<std::pair<std::string, std::string>>{{"microsoft", "Bob@Contoso.com"}}));
  // A missing client id is stored as an empty item, whereas a missing refresh token leaves no item
  // at all.
  EXPECT_EQ(item(account_prefix("microsoft", "bob@contoso.com") + ".clientId"), "");
  EXPECT_EQ(item("oauth.microsoft.clientId"), "");
  EXPECT_EQ(item(account_prefix("microsoft", "bob@contoso.com") + ".refresh"), std::nullopt);
}

TEST_F(OAuthTest, ALegacyAccountThatCannotRefreshStaysAndIsRetried) {
  put("oauth.google.access", "stale");
  // An expiry of 0 forces a refresh before the address can be asked for, and the provider refuses
  // it. The legacy items and the absent index stay as they were, so each of the two listings sends
  // its own token request.
  put("oauth.google.expires_at", "0");
  put("oauth.google.refresh", "legacy-refresh");
  put("oauth.google.clientId", "cid");
  answer("/google/token", 400, R"({"error":"invalid_grant"})");
  EXPECT_TRUE(connected_accounts().empty());
  EXPECT_TRUE(connected_accounts().empty());
  EXPECT_EQ(requests_to("/google/token").size(), 2u);
  EXPECT_EQ(item("oauth.google.access"), "stale");
  EXPECT_EQ(item(kIndex), std::nullopt);
}

}  // namespace
}  // namespace oauth
