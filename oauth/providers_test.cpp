/*
 * Pins down how the provider layer turns names, HTTP statuses and JSON replies into values or
 * fixed error sentences. Name lookup and token parsing are tested on literal input, while the form
 * post and the identity lookup go through canned replies that a test sets with answer() before
 * each call. Many cases are tables whose rows differ in one detail, so a row shows which detail
 * decides the outcome. Error texts are compared whole, which makes a changed sentence a test
 * failure.
 */
#include "oauth/providers.h"

#include <gtest/gtest.h>

#include "oauth/test_fixture.h"

namespace oauth {
namespace {

using testing::kNow;
using testing::OAuthTest;

TEST(OAuthProviderUrls, OnlyTheTwoExactNamesAreProviders) {
  // Neither case folding nor trimming is applied, so a name that differs only by a capital or a
  // space is refused like an unknown one.
  for (const char* name : {"Google", " google", "google ", "MICROSOFT", "", "github"})
    EXPECT_EQ(provider_urls(name).error(), kUnsupportedProvider) << name;
  const Settings defaults;
  auto google = provider_urls("google");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->auth_url, defaults.google_auth_url);
  EXPECT_EQ(google->token_url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(google->scope, kGoogleScopes);
  auto microsoft = provider_urls("microsoft");
  ASSERT_TRUE(microsoft);
  EXPECT_EQ(microsoft->token_url, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_EQ(microsoft->scope, "offline_access User.Read Mail.ReadWrite Mail.Send Calendars.ReadWrite");
}

TEST_F(OAuthTest, TokenResponseReadsLifetimeRefreshAndScopeWithFallbacks) {
  struct Case {
    const char* reply;
    std::uint64_t expires_at;
    std::optional<std::string> refresh;
    std::string scope;
  };
  // The expected expiry is the lifetime less 60 seconds, floored at zero: 3600 gives kNow + 3540,
  // while 30 and 60 both give kNow. A missing, negative, fractional or quoted lifetime counts as
  // 3600, which is why 61.0 also ends at kNow + 3540. An empty refresh token is still a string and
  // replaces the fallback; a number or null does not.
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":3600})", kNow + 3540, "old", "fallback"},
      {R"({"access_token":"a","expires_in":30})", kNow, "old", "fallback"},
      {R"({"access_token":"a","expires_in":60})", kNow, "old", "fallback"},
      {R"({"access_token":"a","expires_in":61.0})", kNow + 3540, "old", "fallback"},
      {R"({"access_token":"a","expires_in":-5})", kNow + 3540, "old", "fallback"},
      {R"({"access_token":"a","expires_in":"120"})", kNow + 3540, "old", "fallback"},
      {R"({"access_token":"a","refresh_token":""})", kNow + 3540, "", "fallback"},
      {R"({"access_token":"a","refresh_token":"new","scope":"s1 s2"})", kNow + 3540, "new", "s1 s2"},
      {R"({"access_token":"a","refresh_token":7,"scope":null})", kNow + 3540, "old", "fallback"},
  };
  for (const auto& c : cases) {
    auto bundle = token_response(core::Json::parse(c.reply), "google", "fallback", "old");
    ASSERT_TRUE(bundle) << c.reply;
    EXPECT_EQ(bundle->access, "a");
    EXPECT_EQ(bundle->provider, "google");
    EXPECT_EQ(bundle->expires_at, c.expires_at) << c.reply;
    EXPECT_EQ(bundle->refresh, c.refresh) << c.reply;
    EXPECT_EQ(bundle->scope, c.scope) << c.reply;
  }
  auto without = token_response(core::Json::parse(R"({"access_token":"a"})"), "microsoft", "", std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->refresh, std::nullopt);
  // An empty or non-string access token counts as none, and a reply that is an array must give the
  // same error rather than throw.
  for (const char* reply : {R"({})", R"({"access_token":""})", R"({"access_token":5})",
                            R"({"error":"invalid_grant"})", R"([])"})
    EXPECT_EQ(token_response(core::Json::parse(reply), "google", "", std::nullopt).error(), kNoAccessToken) << reply;
}

TEST_F(OAuthTest, ProviderFailuresHaveTheirSentences) {
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {400, kRefused},
      {401, kRefused},
      {403, kForbidden},
      {404, "OAuth service returned HTTP 404. Try reconnecting."},
      {500, "OAuth service returned HTTP 500. Try reconnecting."},
  };
  for (const auto& c : cases) {
    // The body holds a usable token on purpose: the status has to decide before the body is looked
    // at.
    answer("/google/token", c.status, R"({"access_token":"ignored"})");
    EXPECT_EQ(post_form(provider.url("/google/token"), {{"a", "b"}}, "not json").error(), c.text) << c.status;
  }
  // A redirect is the final reply: its body is read, nothing is followed.
  answer("/google/token", 302, R"({"access_token":"from-redirect"})");
  auto redirected = post_form(provider.url("/google/token"), {}, "not json");
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ((*redirected)["access_token"], "from-redirect");

  answer("/google/token", 200, "<html>");
  EXPECT_EQ(post_form(provider.url("/google/token"), {}, "not json").error(), "not json");

  // A CA other than the test CA, and a closed port, both count as unreachable.
  auto s = *settings();
  // The snapshot is const, so a copy is changed and installed. Without a CA file the system CAs
  // apply, and the test server's certificate is no longer accepted.
  s.ca_file.reset();
  set_settings(s);
  EXPECT_EQ(post_form(provider.url("/google/token"), {}, "x").error(), kUnreachable);
  EXPECT_EQ(post_form("https://127.0.0.1:1/token", {}, "x").error(), kUnreachable);
}

TEST_F(OAuthTest, IdentityPicksTheProvidersAddressField) {
  struct Case {
    const char* provider;
    const char* path;
    int status;
    const char* body;
    std::string want;  // the address, or the error text
  };
  // For Google the presence of "email" decides, so an empty one is not rescued by "emailAddress".
  // For Microsoft a null or empty "mail" does give way to "userPrincipalName". An address without
  // an at sign or with a line break is refused; case and surrounding spaces come back unchanged.
  const Case cases[] = {
      {"google", "/v1/userinfo", 200, R"({"email":"Ada@Example.com"})", "Ada@Example.com"},
      {"google", "/v1/userinfo", 200, R"({"emailAddress":"other@example.com"})", "other@example.com"},
      {"google", "/v1/userinfo", 200, R"({"email":"","emailAddress":"x@example.com"})", kNotIdentified},
      {"google", "/v1/userinfo", 500, "", "ada@example.com"},        // falls back to the Gmail profile
      {"google", "/v1/userinfo", 200, "not json", "ada@example.com"},  // so does an unreadable reply
      {"google", "/v1/userinfo", 200, R"({"email":"no-at-sign"})", kNotIdentified},
      {"microsoft", "/v1.0/me", 200, R"({"mail":null,"userPrincipalName":"bob@contoso.com"})", "bob@contoso.com"},
      {"microsoft", "/v1.0/me", 200, R"({"mail":"","userPrincipalName":"bob@contoso.com"})", "bob@contoso.com"},
      {"microsoft", "/v1.0/me", 200, R"({"mail":"bob@contoso.com\nx"})", kNotIdentified},
      {"microsoft", "/v1.0/me", 200, R"({"mail":" Bob@Contoso.com "})", " Bob@Contoso.com "},
      {"microsoft", "/v1.0/me", 200, "[", kInvalidProfile},
      {"microsoft", "/v1.0/me", 401, "", kRefused},
  };
  for (const auto& c : cases) {
    answer(c.path, c.status, c.body);
    auto got = identity(c.provider, "the-token");
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.provider << " " << c.body;
  }
  answer("/v1/userinfo", 500, "");
  answer("/gmail/v1/users/me/profile", 403, "");
  // With both Google lookups failing, the error of the second one is reported: the 403 sentence,
  // not the one for 500.
  EXPECT_EQ(identity("google", "t").error(), kForbidden);

  // rfind with position 0 can match only at the start, so this is a prefix test on each recorded
  // request.
  for (const auto& r : provider.requests()) EXPECT_EQ(r.header("Authorization").rfind("Bearer ", 0), 0u);
  const auto graph = requests_to("/v1.0/me");
  ASSERT_FALSE(graph.empty());
  EXPECT_EQ(graph.front().target, "/v1.0/me?$select=mail,userPrincipalName");
}

}  // namespace
}  // namespace oauth
