/*
 * Checks the token calls end to end against the in-memory keychain and the HTTPS provider double:
 * when a refresh happens, what it sends and saves, how failures read, and which scopes each
 * purpose needs. Tests connect an account with a chosen expiry, set the provider's answer, then
 * compare the result, the recorded requests and the stored items. The manual clock stays at kNow
 * here, so an expiry is fresh or expired purely by its distance from that value.
 */
#include "oauth/tokens.h"

#include <gtest/gtest.h>

#include <thread>

#include "oauth/test_fixture.h"

namespace oauth {
namespace {

using testing::kNow;

// Adds account set-up to the shared fixture. Accounts go through persist_bundle, so they are in
// the index and pass the listing check in access_token.
class OAuthTokensTest : public testing::OAuthTest {
 protected:
  // A connected account whose token expires at `expires_at`.
  void connect(const std::string& provider, const std::string& email, const std::string& expires_at,
               const std::string& scopes = "openid email") {
    // The address is worked into both tokens so that a mix-up between accounts shows in the
    // compared values. The expiry of 0 is overwritten two lines down with raw text, which lets a
    // test store values that no number could produce.
    OAuthTokenBundle b{"old-access-" + email, provider, scopes, "old-refresh-" + email, 0};
    ASSERT_TRUE(persist_bundle(b, "cid-" + provider, email));
    put(account_prefix(provider, email) + ".expires_at", expires_at);
  }
  std::string prefix(const std::string& provider, const std::string& email) { return account_prefix(provider, email); }
};

TEST_F(OAuthTokensTest, AFreshTokenIsReturnedAndAnExpiredOneRefreshed) {
  connect("google", "ada@example.com", std::to_string(kNow + 1));
  EXPECT_EQ(access_token("google", "ada@example.com").value(), "old-access-ada@example.com");
  EXPECT_TRUE(requests_to("/google/token").empty());

  // None of these counts as fresh: kNow itself fails the strict comparison, "+0" lies in the past,
  // and the rest are empty, negative, not a number or too large for 64 bits.
  for (const std::string& expiry :
       std::vector<std::string>{std::to_string(kNow), "", "-5", "soon", "+0", "99999999999999999999999"}) {
    // Both items are set again on each pass, because the refresh of the pass before saved a valid
    // expiry and a new token.
    put(prefix("google", "ada@example.com") + ".expires_at", expiry);
    put(prefix("google", "ada@example.com") + ".access", "old");
    const auto before = requests_to("/google/token").size();
    EXPECT_EQ(access_token("google", "ada@example.com").value(), "at-google-1") << expiry;
    EXPECT_EQ(requests_to("/google/token").size(), before + 1) << expiry;
  }
  // A leading plus sign is accepted, so this reads as five seconds from now and the stored token
  // is returned.
  put(prefix("google", "ada@example.com") + ".expires_at", "+" + std::to_string(kNow + 5));
  put(prefix("google", "ada@example.com") + ".access", "kept");
  EXPECT_EQ(access_token("google", "ada@example.com").value(), "kept");
}

TEST_F(OAuthTokensTest, TheRefreshFormAndWhatTheRefreshSaves) {
  connect("google", "one@example.com", "0", "scope-a scope-b");
  // A second account at the same provider, to show that refreshing the first leaves its token
  // alone.
  connect("google", "two@example.com", "0");
  put("oauth.google.clientSecret", "  the secret ");
  answer("/google/token", 200, R"({"access_token":"new-access","expires_in":7200})");

  EXPECT_EQ(access_token("google", "ONE@example.com").value(), "new-access");
  const auto sent = requests_to("/google/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Form encoding turns "@" into %40 and each space into "+", so the secret's two leading spaces
  // and one trailing space are visible in the body.
  EXPECT_EQ(sent[0].body,
            "client_id=cid-google&grant_type=refresh_token&refresh_token=old-refresh-one%40example.com"
            "&client_secret=++the+secret+");

  const auto p = prefix("google", "one@example.com");
  EXPECT_EQ(item(p + ".access"), "new-access");
  EXPECT_EQ(item(p + ".refresh"), "old-refresh-one@example.com");  // none in the reply
  EXPECT_EQ(item(p + ".scopes"), "scope-a scope-b");               // none in the reply
  // 7200 seconds from the reply less the 60 second margin.
  EXPECT_EQ(item(p + ".expires_at"), std::to_string(kNow + 7140));
  EXPECT_EQ(item(p + ".email"), "ONE@example.com");  // the address as passed
  EXPECT_EQ(item(prefix("google", "two@example.com") + ".access"), "old-access-two@example.com");
  // The refresh saves through the store, which moves the record to the end: one, two becomes two,
  // ONE.
  EXPECT_EQ(item("oauth.accounts"),
            R"([{"provider":"google","email":"two@example.com","scopes":"openid email"},)"
            R"({"provider":"google","email":"ONE@example.com","scopes":"scope-a scope-b"}])");

  // A secret of only a space and a tab counts as blank and adds no fourth pair.
  EXPECT_EQ(refresh_form("google", "c", "r", std::string(" \t")),
            (std::vector<std::pair<std::string, std::string>>{
                {"client_id", "c"}, {"grant_type", "refresh_token"}, {"refresh_token", "r"}}));
  // Microsoft gets the three basic pairs even when a secret is passed.
  EXPECT_EQ(refresh_form("microsoft", "c", "r", std::string("s")).size(), 3u);
}

TEST_F(OAuthTokensTest, ConcurrentCallersShareOneRefresh) {
  connect("microsoft", "bob@contoso.com", "0");
  // The delay keeps the first caller inside the token lock long enough for the others to queue up
  // behind it.
  answer("/microsoft/token", 200, R"({"access_token":"shared","expires_in":3600})", std::chrono::milliseconds(300));
  std::vector<std::string> got(8);
  std::vector<std::thread> callers;
  // Each thread writes only its own slot, and the slots are read after all joins, so the vector
  // needs no lock.
  for (auto& slot : got)
    callers.emplace_back([&slot] { slot = access_token("microsoft", "bob@contoso.com").value_or("failed"); });
  for (auto& t : callers) t.join();
  for (const auto& token : got) EXPECT_EQ(token, "shared");
  // The first refresh stores an expiry of kNow + 3540; the waiting callers read it once they get
  // the lock and return the saved token.
  EXPECT_EQ(requests_to("/microsoft/token").size(), 1u);
  EXPECT_FALSE(requests_to("/microsoft/token")[0].body.find("client_secret") != std::string::npos);
}

TEST_F(OAuthTokensTest, AFailedRefreshHasItsTextAndChangesNothing) {
  connect("google", "ada@example.com", "0");
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The first four are told apart by HTTP status, even with an empty body. The last two arrive
  // with status 200 and fail on content: text that is not JSON, and JSON without an access token.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", kRefused},
      {401, "", kRefused},
      {403, "", kForbidden},
      {500, "", "OAuth service returned HTTP 500. Try reconnecting."},
      {200, "<html>", kInvalidRefresh},
      {200, R"({"token_type":"Bearer"})", kNoAccessToken},
  };
  const auto items = keychain->item_count();
  for (const auto& c : cases) {
    answer("/google/token", c.status, c.body);
    EXPECT_EQ(access_token("google", "ada@example.com").error(), c.text) << c.status;
    // A failed refresh must leave the old token and its expiry of 0 in place, which is also why
    // the next case starts from an expired token again.
    EXPECT_EQ(item(prefix("google", "ada@example.com") + ".access"), "old-access-ada@example.com");
  }
  EXPECT_EQ(keychain->item_count(), items);
  EXPECT_EQ(requests_to("/google/token").size(), std::size(cases));  // each call tried again

  // Settings are changed by copying the current ones, editing the copy and installing it; the next
  // test's fixture installs its own set.
  auto s = *settings();
  s.google_token_url = "https://127.0.0.1:1/token";
  set_settings(s);
  EXPECT_EQ(access_token("google", "ada@example.com").error(), kUnreachable);
}

TEST_F(OAuthTokensTest, WhatAnAccountLacksForARefresh) {
  // The same unknown address gives two different errors: access_token stops at the account list,
  // while native_access skips the list and finds no access item.
  EXPECT_EQ(access_token("google", "nobody@example.com").error(), kAccountGone);
  EXPECT_EQ(native_access("Google", "x").error(), kUnsupportedProvider);
  EXPECT_EQ(native_access("google", "nobody@example.com").error(), kNotConnected);
  connect("google", "ada@example.com", "0");
  // Removing the item directly in the keychain leaves the index record, so the call passes the
  // listing check and fails inside native_access.
  keychain->remove(std::string(kVaultService), prefix("google", "ada@example.com") + ".refresh");
  EXPECT_EQ(access_token("google", "ada@example.com").error(), kExpired);
  // The refresh token is checked before the client id, so it has to be back for the second check
  // to be reached.
  put(prefix("google", "ada@example.com") + ".refresh", "r");
  keychain->remove(std::string(kVaultService), prefix("google", "ada@example.com") + ".clientId");
  EXPECT_EQ(access_token("google", "ada@example.com").error(), kNoClientConfig);
  EXPECT_TRUE(requests_to("/google/token").empty());
}

TEST_F(OAuthTokensTest, RequiredScopesPerProviderAndPurpose) {
  // Odd letter case on purpose: scope names are compared without regard to ASCII case.
  connect("microsoft", "bob@contoso.com", "0", "mail.readwrite MAIL.SEND Calendars.ReadWrite");
  connect("google", "ada@example.com", "0", "openid https://www.googleapis.com/auth/gmail.modify");
  connect("microsoft", "half@contoso.com", "0", "Mail.ReadWrite");
  const std::string missing = " permissions. This account's existing grant is missing the required scope.";
  struct Case {
    const char* provider;
    const char* account;
    const char* purpose;
    std::string error;  // empty: success
  };
  // "BOB" finds Bob's scopes because the prefix is built from the lower-cased address. The unknown
  // "ghost" gets the missing-scope text, since no account list is consulted. Provider and purpose
  // must match exactly, so "Mail" and "Google" are unsupported.
  const Case cases[] = {
      {"microsoft", "bob@contoso.com", "mail", ""},
      {"microsoft", "BOB@contoso.com", "calendar", ""},
      {"microsoft", "half@contoso.com", "mail", "Reconnect half@contoso.com and approve mail" + missing},
      {"google", "ada@example.com", "mail", ""},
      {"google", "ada@example.com", "calendar", "Reconnect ada@example.com and approve calendar" + missing},
      {"google", "ghost@example.com", "mail", "Reconnect ghost@example.com and approve mail" + missing},
      {"microsoft", "bob@contoso.com", "Mail", kUnsupportedFeature},
      {"Google", "ada@example.com", "mail", kUnsupportedFeature},
  };
  for (const auto& c : cases) {
    auto r = require_scopes(c.provider, c.account, c.purpose);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.provider << " " << c.account << " " << c.purpose;
  }
}

}  // namespace
}  // namespace oauth
