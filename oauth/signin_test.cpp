/*
 * Runs the sign-in from start to saved account against fake provider endpoints, a fake browser
 * opener and an in-memory keychain. Most cases follow one path: start a sign-in, read its state
 * from the authorization URL, send a callback with that state to the real loopback listener, then
 * collect the outcome with oauth_await_result. The pending sign-in, the last outcome and the
 * listener are process-wide, so what one step leaves behind decides what the next start or
 * callback sees. Ages are tested by shifting the monotonic clock through an offset instead of
 * sleeping.
 */
#include "oauth/signin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dispatch/router.h"
#include "oauth/commands.h"
#include "url/form.h"
#include "oauth/test_fixture.h"
#include "shell/testing/test_backend.h"

namespace oauth {
namespace {

using url::decode_form;
using url::form_encode;
using url::split_target;

using testing::listener_port;
using testing::to_listener;
using testing::url_query;

class OAuthSignInTest : public testing::OAuthTest {
 protected:
  // A started sign-in's state, from the address the "browser" was given.
  std::string start(const std::string& provider, const std::string& client_id = "cid") {
    // A successful start stays pending on return. The caller has to finish it with a callback or
    // cancel it, or the next start within the age limit fails with kInProgress.
    auto started = oauth_start_pkce(provider, client_id);
    EXPECT_TRUE(started) << started.error();
    if (!started) return "";
    return url_query((*started)["authUrl"].get<std::string>())["state"];
  }
  // A zero wait reaches its deadline at once, and the deadline is what cancels the pending
  // sign-in. The result is dropped because a refused start leaves nothing to cancel.
  void cancel() { (void)oauth_await_result(std::chrono::milliseconds(0)); }
  std::string callback(const std::string& provider, const std::string& query) {
    return "/oauth/" + provider + "/callback?" + query;
  }
  // Builds the expected address independently of redirect_uri(), so that a change in the
  // production format shows up as a mismatch.
  std::string redirect(const std::string& provider) {
    return "http://127.0.0.1:" + std::to_string(listener_port()) + "/oauth/" + provider + "/callback";
  }
};

// Joins the raw bytes of all regular files below the root, in whatever order the iterator gives
// them. That is enough for a substring search and for nothing that depends on order.
std::string slurp_tree(const std::filesystem::path& root) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

TEST_F(OAuthSignInTest, EndToEndSignInThroughTheCommands) {
  put("oauth.google.clientId", "cid-stored");
  put("oauth.google.clientSecret", "g-secret");
  core::HttpResponse browser_page;
  // Plays the browser: it reads the redirect address and the state out of the authorization URL
  // and calls the listener back. The code "c/ode 1" holds a slash and a space so that decoding in
  // the callback and encoding in the token form are both exercised, and the additional scope
  // parameter must not matter.
  opener->follow([&browser_page](std::string url) {
    auto query = url_query(url);
    const std::string& back = query["redirect_uri"];  // http://127.0.0.1:PORT/oauth/google/callback
    browser_page = to_listener(back.substr(back.find('/', 7)) + "?code=" + form_encode("c/ode 1") +
                               "&state=" + query["state"] + "&scope=ignored");
  });
  dispatch::Router router(commands());
  shelltest::TestApp app{[&router](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};
  std::vector<std::string> replies;
  // Every reply is kept in its serialized form, refusals included, because the search for secrets
  // at the end runs over all of them.
  auto call = [&](std::string name, core::Json args) {
    auto out = app.call(std::move(name), std::move(args), "main", {}, std::chrono::seconds(20));
    replies.push_back(core::dump_compact(out.value));
    return out;
  };

  // A client ID of only whitespace counts as absent, so the stored "cid-stored" has to appear in
  // the URL. The authUrl argument must have no influence on the address that is opened.
  auto started = call("oauth_start_pkce", {{"provider", "google"}, {"clientId", " \t"}, {"authUrl", "https://evil.test/"}});
  ASSERT_TRUE(started.ok) << replies.back();
  const auto auth_url = started.value["authUrl"].get<std::string>();
  EXPECT_EQ(auth_url.rfind("https://accounts.test/o/oauth2/v2/auth?client_id=cid-stored&", 0), 0u) << auth_url;
  auto done = call("oauth_await_result", {{"timeoutSecs", 20}});
  ASSERT_TRUE(done.ok) << replies.back();
  // Comparing the serialized text rather than the parsed value also fixes the member order. The
  // address keeps the capitals the provider sent.
  EXPECT_EQ(replies.back(), std::string(R"({"provider":"google","email":"Ada@Example.com","scopes":")") +
                                std::string(kGoogleScopes) + "\"}");
  // The callback above fills browser_page, so the opener has to be joined before the page is read.
  opener->join();
  EXPECT_EQ(browser_page.status, 200);
  EXPECT_EQ(browser_page.body, kSuccessPage);
  EXPECT_EQ(browser_page.header("Content-Type"), "text/plain; charset=UTF-8");

  // The token form, field by field, and the PKCE pair.
  const auto query = url_query(auth_url);
  const auto sent = requests_to("/google/token");
  ASSERT_EQ(sent.size(), 1u);
  const auto form = decode_form(sent[0].body);
  ASSERT_EQ(form.size(), 6u) << sent[0].body;
  // The whole body is compared, which fixes field order and escaping: "c/ode 1" becomes
  // "c%2Fode+1". The verifier is random, so it is taken from the form itself, where it is the
  // fifth field.
  EXPECT_EQ(sent[0].body, "client_id=cid-stored&grant_type=authorization_code&code=c%2Fode+1&redirect_uri=" +
                              form_encode(redirect("google")) + "&code_verifier=" + form[4].second +
                              "&client_secret=g-secret");
  // 32 random bytes are 256 bits, and at 6 bits a character they need 43 characters without
  // padding. Hashing the verifier that was sent must give the challenge that went out in the URL,
  // or a provider would reject the exchange.
  EXPECT_EQ(form[4].second.size(), 43u);
  EXPECT_EQ(code_challenge(form[4].second), query.at("code_challenge"));
  EXPECT_EQ(requests_to("/v1/userinfo")[0].header("Authorization"), "Bearer at-google-1");

  auto listed = call("oauth_list_accounts", core::Json::object());
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(replies.back(), std::string(R"([{"provider":"google","email":"Ada@Example.com","scopes":")") +
                                std::string(kGoogleScopes) + "\"}]");
  const auto p = account_prefix("google", "ada@example.com");
  EXPECT_EQ(item(p + ".access"), "at-google-1");
  EXPECT_EQ(item(p + ".refresh"), "rt-google-1");
  EXPECT_EQ(item(p + ".clientId"), "cid-stored");

  // Both commands must refuse even with an account connected. Their error texts join the replies
  // that are searched below.
  EXPECT_FALSE(call("oauth_get_access_token", {{"provider", "google"}}).ok);
  EXPECT_EQ(replies.back(), core::dump_compact(core::Json(kTokensNativeOnly)));
  EXPECT_FALSE(call("email_send_gmail", {{"draftBody", "hi"}, {"to", "x@y.z"}, {"subject", "s"}}).ok);
  EXPECT_EQ(replies.back(), core::dump_compact(core::Json(kUseMailSend)));

  // No secret in any reply, in the log or in any other file of the test's home.
  std::string everything = slurp_tree(env.home());
  for (const auto& r : replies) everything += r;
  for (const std::string& secret : std::vector<std::string>{"at-google-1", "rt-google-1", "g-secret", form[4].second})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

TEST_F(OAuthSignInTest, TheAuthorizationUrlAndAMicrosoftExchange) {
  // The outer whitespace of the argument is trimmed but the inner space stays, so the ID is "my
  // id" here and "my+id" once encoded in the URL.
  auto started = oauth_start_pkce("microsoft", "  my id\t");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(core::dump_compact(started->at("ok")), "true");
  EXPECT_EQ(started->at("provider"), "microsoft");
  EXPECT_EQ(started->at("redirectUri"), redirect("microsoft"));
  const auto url = started->at("authUrl").get<std::string>();
  const auto pairs = decode_form(split_target(url).query);
  ASSERT_EQ(pairs.size(), 8u) << url;
  // Positions 4 and 5 hold state and code_challenge. Both are random per start, so they are
  // checked for length and alphabet and then inserted into the expected URL.
  const auto& state = pairs[4].second;
  const auto& challenge = pairs[5].second;
  for (const auto* secret : {&state, &challenge}) {
    EXPECT_EQ(secret->size(), 43u);
    EXPECT_EQ(secret->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_EQ(url, "https://login.test/common/oauth2/v2.0/authorize?client_id=my+id&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                     std::to_string(listener_port()) +
                     "%2Foauth%2Fmicrosoft%2Fcallback&response_type=code"
                     "&scope=offline_access+User.Read+Mail.ReadWrite+Mail.Send+Calendars.ReadWrite&state=" +
                     state + "&code_challenge=" + challenge + "&code_challenge_method=S256&prompt=select_account");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{url});

  auto page = to_listener(callback("microsoft", "state=" + state + "&code=abc"));
  EXPECT_EQ(page.status, 200);
  auto done = oauth_await_result(std::chrono::seconds(5));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->email, "Bob@Contoso.com");
  const auto form = decode_form(requests_to("/microsoft/token").at(0).body);
  // One field fewer than in the Google exchange, since no client_secret is sent. The ID is the
  // trimmed one from the start, carried to the exchange by the pending record.
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"client_id", "my id"}));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"code", "abc"}));

  // Google's URL carries access_type and both prompts; every start draws a new state.
  put("oauth.google.clientSecret", "s");
  // This start is allowed because the Microsoft sign-in was consumed by its callback.
  const auto google = oauth_start_pkce("google", "g").value()["authUrl"].get<std::string>();
  const auto g = decode_form(split_target(google).query);
  ASSERT_EQ(g.size(), 9u);
  EXPECT_EQ(g[7], (std::pair<std::string, std::string>{"access_type", "offline"}));
  EXPECT_EQ(g[8], (std::pair<std::string, std::string>{"prompt", "consent select_account"}));
  EXPECT_NE(g[4].second, state);
}

TEST_F(OAuthSignInTest, RefusedCallbacksChangeNothing) {
  const std::string state = start("microsoft");
  // Differs from the real state in its last character only and keeps the length, so a comparison
  // that stops early would accept it. The choice between 'A' and 'B' guarantees a difference.
  std::string wrong_last = state;
  wrong_last.back() = wrong_last.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string method;
    std::string target;
  };
  // Each row breaks a single condition: a wrong, shortened or missing state, a repeated state or
  // code even where the state is right, another provider's path, a path that is equal only after
  // decoding or without its trailing slash, and another method. None may use up the pending
  // sign-in, which is completed further down.
  const Case cases[] = {
      {"GET", callback("microsoft", "code=x&state=" + wrong_last)},
      {"GET", callback("microsoft", "code=x&state=" + state.substr(1))},
      {"GET", callback("microsoft", "code=x")},
      {"GET", callback("microsoft", "code=x&state=" + state + "&state=" + state)},
      {"GET", callback("microsoft", "code=x&state=" + state + "&code=y")},
      {"GET", callback("google", "code=x&state=" + state)},
      {"GET", "/oauth/%6Dicrosoft/callback?code=x&state=" + state},  // the raw target is compared
      {"GET", "/oauth/microsoft/callback/?code=x&state=" + state},
      {"GET", "/oauth/microsoft/callback"},
      {"POST", callback("microsoft", "code=x&state=" + state)},
  };
  for (const auto& c : cases) {
    auto page = to_listener(c.target, c.method);
    EXPECT_EQ(page.status, 400) << c.method << " " << c.target;
    EXPECT_EQ(page.body, kRefusalPage) << c.target;
  }
  // Only the status is checked, because a response to HEAD carries no body.
  EXPECT_EQ(to_listener(callback("microsoft", "code=x&state=" + state), "HEAD").status, 400);

  // Too old, then just young enough: the record was left in place.
  testing::monotonic_offset_seconds = 301;
  // The age limit is five minutes. At 301 s the right state is refused, while 299 s leaves about a
  // second for the time the test itself has taken.
  EXPECT_EQ(to_listener(callback("microsoft", "code=x&state=" + state)).status, 400);
  testing::monotonic_offset_seconds = 299;
  // No refused callback may have led to a token request, the expired one included.
  EXPECT_TRUE(requests_to("/microsoft/token").empty());
  auto page = to_listener(callback("microsoft", "code=x&state=" + state));
  testing::monotonic_offset_seconds = 0;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kSuccessPage);
  EXPECT_TRUE(oauth_await_result(std::chrono::seconds(1)));
  EXPECT_EQ(to_listener(callback("microsoft", "code=x&state=" + state)).status, 400);  // consumed
}

TEST_F(OAuthSignInTest, OnePendingSignInAtATime) {
  const std::string first = start("microsoft");
  testing::monotonic_offset_seconds = 10;
  // Ten seconds in, the first sign-in still blocks a second, and the refusal comes before the
  // browser is opened. At 301 s it has expired, so a new start replaces it and the old state stops
  // working.
  EXPECT_EQ(oauth_start_pkce("microsoft", "cid").error(), kInProgress);
  EXPECT_EQ(opener->opened().size(), 1u);
  testing::monotonic_offset_seconds = 301;
  const std::string second = start("microsoft");
  EXPECT_EQ(to_listener(callback("microsoft", "code=x&state=" + first)).status, 400);
  EXPECT_EQ(to_listener(callback("microsoft", "code=x&state=" + second)).status, 200);
  testing::monotonic_offset_seconds = 0;

  // An outcome nobody collected is gone after the next start.
  start("microsoft");
  // The accepted callback above left an outcome that was never read. Were it not cleared by the
  // start, this wait would return that older account instead of timing out.
  EXPECT_EQ(oauth_await_result(std::chrono::milliseconds(20)).error(), kTimedOut);
}

TEST_F(OAuthSignInTest, ABusyPortFailsTheStartUntilItIsFree) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener_port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listener is bound once per process and stays, so the port can be taken here only if no
  // earlier test in the same process has started it. Otherwise the test is skipped.
  if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(holder, 1) != 0) {
    ::close(holder);
    GTEST_SKIP() << "the listener already runs in this process";
  }
  EXPECT_EQ(oauth_start_pkce("microsoft", "cid").error(),
            "OAuth callback port " + std::to_string(listener_port()) + " is busy. Close the other sign-in and retry.");
  // The port is bound before the browser opens, so a user is never sent to a sign-in page whose
  // callback could not be received.
  EXPECT_TRUE(opener->opened().empty());
  ::close(holder);
  // A failed bind must not be remembered as done: once the port is free, the next start binds it
  // and the callback gets through.
  const std::string state = start("microsoft");
  EXPECT_EQ(to_listener(callback("microsoft", "code=x&state=" + state)).status, 200);
}

TEST_F(OAuthSignInTest, AcceptedCallbacksThatFailReachTheWaiter) {
  struct Case {
    std::string query;  // after the state
    std::string token_answer;
    int token_status;
    std::string want;
  };
  // All rows carry the right state, so the callback is accepted and the failure comes later. A
  // provider error wins over a code that is also present, and an empty code is treated like a
  // missing one. The last three rows fail on the token endpoint's answer.
  const Case cases[] = {
      {"&error=access_denied&code=valid", "", 200, kDeclined},
      {"&code=", "", 200, kNoCode},
      {"", "", 200, kNoCode},
      {"&code=c", R"({"error":"invalid_grant"})", 400, kRefused},
      {"&code=c", "not json", 200, kInvalidOAuthResponse},
      {"&code=c", R"({"token_type":"Bearer"})", 200, kNoAccessToken},
  };
  for (const auto& c : cases) {
    answer("/microsoft/token", c.token_status, c.token_answer);
    // Requests add up over the rows, so the count is taken before each one and compared
    // afterwards.
    const auto before = requests_to("/microsoft/token").size();
    const std::string state = start("microsoft");
    const auto target = callback("microsoft", "state=" + state + c.query);
    auto page = to_listener(target);
    // The status is 200 because the callback itself was valid. The page text stays general, and
    // the specific reason goes to the waiter.
    EXPECT_EQ(page.status, 200) << c.query;
    EXPECT_EQ(page.body, kFailurePage) << c.query;
    EXPECT_EQ(oauth_await_result(std::chrono::seconds(1)).error(), c.want) << c.query;
    EXPECT_EQ(to_listener(target).status, 400) << c.query;  // the sign-in was consumed
    if (c.want == kDeclined || c.want == kNoCode) {
      EXPECT_EQ(requests_to("/microsoft/token").size(), before);
    }
  }
  // Here the exchange works but the profile has no usable address. Without an identity there is no
  // account to save, so the index item must still not exist.
  answer("/microsoft/token", 200, R"({"access_token":"t"})");
  answer("/v1.0/me", 200, R"({"mail":"no address"})");
  const std::string state = start("microsoft");
  EXPECT_EQ(to_listener(callback("microsoft", "code=c&state=" + state)).body, kFailurePage);
  EXPECT_EQ(oauth_await_result(std::chrono::seconds(1)).error(), kNotIdentified);
  EXPECT_EQ(item("oauth.accounts"), std::nullopt);
}

TEST_F(OAuthSignInTest, AFailedOpenOrAWaitersDeadlineEndsTheSignIn) {
  opener->fail(true);
  EXPECT_EQ(oauth_start_pkce("microsoft", "cid").error(), kBrowserFailed);
  // The opener records the address even when it fails, which gives the test the state of a sign-in
  // that should already be gone.
  const auto state = url_query(opener->opened().at(0))["state"];
  EXPECT_EQ(to_listener(callback("microsoft", "code=x&state=" + state)).status, 400);
  opener->fail(false);

  const std::string second = start("microsoft");  // nothing was left pending
  EXPECT_EQ(oauth_await_result(std::chrono::milliseconds(20)).error(), kTimedOut);
  // The waiter's deadline cancelled the sign-in, so a callback arriving late is refused although
  // its state was right and still young.
  EXPECT_EQ(to_listener(callback("microsoft", "code=x&state=" + second)).status, 400);

  // An absent value gives the default of 180 s. Given values are clamped: 0 becomes 1, 1000
  // becomes 300, and 42 is unchanged.
  EXPECT_EQ(await_limit(std::nullopt), std::chrono::seconds(180));
  EXPECT_EQ(await_limit(0), std::chrono::seconds(1));
  EXPECT_EQ(await_limit(42), std::chrono::seconds(42));
  EXPECT_EQ(await_limit(300), std::chrono::seconds(300));
  EXPECT_EQ(await_limit(1000), std::chrono::seconds(300));
}

TEST_F(OAuthSignInTest, TheClientIdAndSecretAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string provider;
    std::string argument;
    std::optional<std::string> stored_id;
    std::optional<std::string> stored_secret;
    std::string want;  // empty: the start succeeds
  };
  // Provider names must match exactly, without case folding or trimming. A blank argument falls
  // back to the stored ID, and a blank stored ID is invalid rather than missing. 512 characters
  // are accepted and 513 are not, and a line break is refused from either source. A blank Google
  // secret counts as not configured.
  const Case cases[] = {
      {"Google", "cid", {}, "s", kUnsupportedProvider},
      {" google", "cid", {}, "s", kUnsupportedProvider},
      {"microsoft", " ", {}, {}, kClientIdMissing},
      {"microsoft", "", std::string(512, 'x'), {}, ""},
      {"microsoft", "", std::string(513, 'x'), {}, kInvalidClientId},
      {"microsoft", "", "id\n", {}, kInvalidClientId},
      {"microsoft", "", "   ", {}, kInvalidClientId},
      {"microsoft", "a\rb", {}, {}, kInvalidClientId},
      {"google", "cid", {}, {}, kGoogleSecretMissing},
      {"google", "cid", {}, " \t", kGoogleSecretMissing},
      {"google", "", "stored  ", " s ", ""},
  };
  for (const auto& c : cases) {
    // The keychain outlives a row, so an ID or secret from the row before would otherwise hide a
    // missing one.
    keychain->remove(std::string(kVaultService), "oauth.microsoft.clientId");
    keychain->remove(std::string(kVaultService), "oauth.google.clientId");
    keychain->remove(std::string(kVaultService), "oauth.google.clientSecret");
    if (c.stored_id) put("oauth." + c.provider + ".clientId", *c.stored_id);
    if (c.stored_secret) put("oauth.google.clientSecret", *c.stored_secret);
    const auto opened = opener->opened().size();
    auto started = oauth_start_pkce(c.provider, c.argument);
    EXPECT_EQ(started ? std::string() : started.error(), c.want) << c.provider << " " << c.argument;
    // The browser may open only when the start succeeds, so each refused row must leave the count
    // as it was.
    EXPECT_EQ(opener->opened().size(), opened + (c.want.empty() ? 1 : 0));
    // Without the cancel, a row that succeeds would make the next valid start fail with
    // kInProgress.
    cancel();
  }
  EXPECT_EQ(url_query(opener->opened().back())["client_id"], "stored  ");  // a stored id is used as stored

  keychain->fail(platform::MemoryKeychain::Op::find, platform::KeychainStatus::not_available);
  EXPECT_EQ(oauth_start_pkce("microsoft", "").error(), kKeychainUnavailable);
  // The find failure is still active, so success shows that a given Microsoft ID needs no lookup.
  EXPECT_TRUE(oauth_start_pkce("microsoft", "given"));  // no keychain read needed
  cancel();

  auto s = *settings();
  s.microsoft_auth_url = "not a url";
  set_settings(s);
  EXPECT_EQ(oauth_start_pkce("microsoft", "cid").error(), kInvalidEndpoint);
}

}  // namespace
}  // namespace oauth
