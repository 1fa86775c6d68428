/*
 * Checks the policy functions through tables of inputs and expected results, which needs no web
 * view or launcher. Most tests walk one table, build the input from a row and compare the returned
 * fields, with the address or a short label printed on failure. Many rows come in pairs, a match
 * beside a near miss, so that loosening or tightening a rule breaks at least one of them. The
 * decide tests also check what must stay unset, since the pane handler acts on every field it is
 * given.
 */
#include "browser/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace browser {
namespace {

// Covers the three refusal texts and the addresses that lie just outside each rule.
TEST(RemoteUrl, AdmitsWebPagesOfOtherMachinesOnly) {
  struct Case {
    std::string input;
    // One string serves both outcomes, so a row also fixes which of the three refusals is given.
    std::string want;  // the admitted address, or the refusal
  };
  const std::string invalid(kInvalidAddress), not_web(kNotAWebPage), local(kLocalAddress);
  const Case cases[] = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
      {"  HTTP://Example.COM:80\n", "http://example.com/"},
      {"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"http://localhostx.com/", "http://localhostx.com/"},
      {"http://127.example/", "http://127.example/"},
      {"http://128.0.0.1/", "http://128.0.0.1/"},
      {"http://[::2]/", "http://[::2]/"},
      {"", invalid},
      {"example.com", invalid},
      {"https://exa mple.com/", invalid},
      {"ftp://example.com/", not_web},
      {"about:blank", not_web},
      {"data:text/html,hi", not_web},
      {"javascript:alert(1)", not_web},
      {"file:///etc/passwd", not_web},
      {"tolvekos://localhost/index.html", not_web},
      {"https://user@example.com/", not_web},
      {"https://:secret@example.com/", not_web},
      {"http://localhost/", local},
      {"http://LOCALHOST:8080/x", local},
      {"http://localhost./", local},
      {"http://a.localhost/", local},
      {"http://a.b.localhost./", local},
      {"http://127.0.0.1/", local},
      {"http://127.0.0.2:9/", local},
      {"http://0x7f.1/", local},
      {"http://2130706433/", local},
      {"http://0.0.0.0/", local},
      {"http://0/", local},
      {"http://[::1]/", local},
      {"http://[0:0:0:0:0:0:0:1]/", local},
      {"http://[::]/", local},
      {"http://[::ffff:127.0.0.1]/", local},
      {"http://[::ffff:0.0.0.0]/", local},
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93"
       "\xEF\xBD\x94/", local},  // fullwidth letters
  };
  for (const auto& c : cases) {
    auto got = remote_url(c.input);
    // Admitted addresses are compared in serialised form, which is why the mixed-case row with
    // port 80 expects a lowercase host, no port and a final slash.
    EXPECT_EQ(got ? got->href() : got.error(), c.want) << c.input;
  }
}

// Host and path words match in any case, query keys only in the exact one. A host must match whole
// or after a dot, so a provider's name in front of another domain does not count. A key's name
// counts even without a value, but the same word as a value or in the fragment does not.
TEST(IsSignIn, ProvidersPrefixesPathWordsAndQueryKeys) {
  struct Case {
    const char* address;
    bool sign_in;
  } cases[] = {
      {"https://accounts.google.com/", true},
      {"https://x.accounts.google.com/", true},
      {"https://accounts.google.com./", true},
      {"https://notaccounts.google.com/", false},
      {"https://accounts.google.com.evil.example/", false},
      {"https://appleid.apple.com/", true},
      {"https://login.microsoftonline.com/common", true},
      {"https://login.live.com/", true},
      {"https://account.microsoft.com/", true},
      {"https://tenant.eu.auth0.com/", true},
      {"https://company.okta.com/", true},
      {"https://notokta.com/", false},
      {"https://cdn.plaid.com/link", true},
      {"https://auth.example.com/", true},
      {"https://login.example.com/", true},
      {"https://signin.example.com/", true},
      {"https://myauth.example.com/", false},
      {"https://example.com/a/Login/b", true},
      {"https://example.com/SAML", true},
      {"https://example.com/oauth2/x", true},
      {"https://example.com/sign_in", true},
      {"https://example.com/login.html", false},
      {"https://example.com/loginx/", false},
      {"https://example.com/%6Cogin", false},
      {"https://example.com/?client_id=1", true},
      {"https://example.com/?a=b&redirect_uri", true},
      {"https://example.com/?code_challenge=x", true},
      {"https://example.com/?SAMLRequest=x", true},
      {"https://example.com/?client%5Fid=1", true},
      {"https://example.com/?Client_ID=1", false},
      {"https://example.com/?samlrequest=x", false},
      {"https://example.com/?a=client_id", false},
      {"https://example.com/#client_id=1", false},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.address);
    // Stops the test on an address that does not parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(is_sign_in(*parsed), c.sign_in) << c.address;
  }
}

// The port and path survive in a public address, while a title that gives away a secret is reduced
// to the host without its port.
TEST(PublicForms, AddressesLoseQueryFragmentAndCredentialsTitlesTheirSecrets) {
  EXPECT_EQ(public_url("https://ada:pw@Example.com:8443/a/b?token=1#frag"), "https://example.com:8443/a/b");
  EXPECT_EQ(public_url("http://example.com"), "http://example.com/");
  EXPECT_EQ(public_url("not an address"), "");
  EXPECT_EQ(public_url(""), "");

  struct Case {
    std::string title, address, want;
  };
  const std::string long_title(300, 'a');
  std::string accented;
  // Each letter takes two bytes, so the title has 170 characters in 340 bytes. Cutting to 160
  // characters leaves 320 bytes; a limit counted in bytes would leave only 80 letters.
  for (int i = 0; i < 170; ++i) accented += "\xC3\xA9";
  const Case cases[] = {
      {"", "https://example.com/", ""},
      {"Reset your Password", "https://sub.example.com:8443/reset?x=1", "sub.example.com"},
      {"ID_TOKEN issued", "https://example.com/", "example.com"},
      {"done: access_token", "https://[2001:db8::1]/", "[2001:db8::1]"},
      {"x api_key y", "https://example.com/", "example.com"},
      {"TOKEN=abc", "not an address", "Web page"},
      {"my secret=1", "", "Web page"},
      {"a secret", "https://example.com/", "a secret"},  // "secret" alone is no mark
      {"Tokens", "https://example.com/", "Tokens"},
      {long_title, "https://example.com/", std::string(160, 'a')},
      {accented, "https://example.com/", accented.substr(0, 320)},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(public_title(c.title, c.address), c.want) << c.title;
}

// The navigation handler's decision over policy, explicit entry, gesture and redirect.
TEST(Decide, PolicyExplicitGestureAndRedirect) {
  // Has both a query and a fragment, so the event's public address differs from the full one
  // handed to a browser.
  const std::string page = "https://example.com/p?q=1#f";
  const std::string shown = "https://example.com/p";
  // Counts as sign-in twice over, by its host and by its path segment.
  const std::string sign_in = "https://accounts.google.com/signin?continue=x";
  const std::string sign_in_shown = "https://accounts.google.com/signin";
  struct Case {
    const char* what;
    std::string address;
    // Empty means the pane has no entry, which differs from an entry for another address: the
    // latter is still consumed.
    std::optional<std::string> entry;
    bool internal, gesture;
    std::optional<Standing> redirect_of;
    bool allow;
    Browser outside;
    std::optional<NavigationEvent> event;
    bool consume;
  };
  // The row with another address's entry shows that a wrong entry gives no standing, yet is used
  // up; Chrome starts there because of the click. In the row where a redirect keeps the entry, the
  // entry matches and the gesture is true, but the redirect inherits a standing with neither, so
  // nothing opens and the entry stays. The sign-in rows expect the default browser under either
  // policy, provided the navigation has standing.
  const Case cases[] = {
      {"internal, a page's own", page, {}, true, false, {}, true, Browser::none, {{shown, false, false}}, false},
      {"internal, a click", page, {}, true, true, {}, true, Browser::none, {{shown, false, false}}, false},
      {"external, explicit", page, page, false, false, {}, true, Browser::none, {{shown, false, false}}, true},
      {"external, a click", page, {}, false, true, {}, false, Browser::chrome, {{shown, true, true}}, false},
      {"external, a page's own", page, {}, false, false, {}, false, Browser::none, {{shown, true, false}}, false},
      {"external, another address's entry", page, "https://example.com/other", false, true, {}, false,
       Browser::chrome, {{shown, true, true}}, true},
      {"redirect of an explicit one", page, {}, false, false, Standing{true, false}, true, Browser::none,
       {{shown, false, false}}, false},
      {"redirect of a click", page, {}, false, false, Standing{false, true}, false, Browser::chrome,
       {{shown, true, true}}, false},
      {"redirect keeps the entry for later", page, page, false, true, Standing{false, false}, false, Browser::none,
       {{shown, true, false}}, false},
      {"sign-in, explicit, internal", sign_in, sign_in, true, false, {}, false, Browser::default_browser,
       {{sign_in_shown, true, true}}, true},
      {"sign-in, a click, external", sign_in, {}, false, true, {}, false, Browser::default_browser,
       {{sign_in_shown, true, true}}, false},
      {"sign-in, a page's own", sign_in, {}, true, false, {}, false, Browser::none,
       {{sign_in_shown, true, false}}, false},
      {"sign-in redirect of a click", sign_in, {}, true, false, Standing{false, true}, false,
       Browser::default_browser, {{sign_in_shown, true, true}}, false},
      {"data address, consuming the entry", "data:text/html,x", page, true, true, {}, false, Browser::none,
       {{"", true, false}}, true},
      {"about:blank", "about:blank", {}, true, false, {}, false, Browser::none, {{"", true, false}}, false},
      {"loopback", "http://127.0.0.1:8080/", {}, true, true, {}, false, Browser::none, {{"", true, false}}, false},
  };
  for (const auto& c : cases) {
    NavigationInput in;
    in.address = c.address;
    // The input holds only views, which stay valid because the table outlives the loop.
    if (c.entry) in.entry = *c.entry;
    in.internal_links = c.internal;
    in.gesture = c.gesture;
    in.redirect_of = c.redirect_of;
    const Decision d = decide(in);
    EXPECT_EQ(d.allow, c.allow) << c.what;
    EXPECT_EQ(d.outside, c.outside) << c.what;
    if (c.outside != Browser::none) {
      // The outside browser must get the full address with query and fragment, not the shortened
      // one in the event.
      EXPECT_EQ(d.outside_address, url::parse(c.address)->href()) << c.what;
    }
    EXPECT_EQ(d.event, c.event) << c.what;
    EXPECT_EQ(d.consume_entry, c.consume) << c.what;
    // No row uses a link script address, so the panel must never toggle here.
    EXPECT_FALSE(d.panel_toggle) << c.what;
  }

  // Back, forward and reload go through the handler too: the pane's own pages stay in it.
  NavigationInput back;
  back.address = page;
  back.internal_links = false;
  // With the policy external and neither entry nor gesture, history alone can allow this page.
  back.history = true;
  EXPECT_TRUE(decide(back).allow);
  // A new navigation records its own standing; a redirect keeps the one it was given.
  NavigationInput clicked;
  clicked.address = page;
  clicked.entry = page;
  clicked.gesture = true;
  // The entry equals the page's serialised address and the gesture is set, so both flags become
  // true.
  EXPECT_EQ(decide(clicked).standing, (Standing{true, true}));
  clicked.redirect_of = Standing{true, false};
  // Entry and gesture are still set on the input, so a gesture of false can only come from the
  // inherited standing.
  EXPECT_EQ(decide(clicked).standing, (Standing{true, false}));
}

// These addresses must leave no trace in the pane: no load, no event and no used entry, whether or
// not they have an effect outside it.
TEST(Decide, TheLinkScriptsAddressesActOnTheUsersGestureOnly) {
  // The link is percent-encoded so that its "?", "=" and "#" stay inside the value. A bare "#"
  // would begin the fragment of the outer address and cut the link short.
  const std::string out = "tolvek-external-link://open?url=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1%23c";
  struct Case {
    std::string address;
    bool gesture;
    bool redirect;
    bool toggle;
    std::string chrome;  // the address handed to Chrome, if any
  } cases[] = {
      {"tolvek-zun-panel://toggle", true, false, true, ""},
      {"tolvek-zun-panel://toggle", false, false, false, ""},
      {"tolvek-zun-panel://toggle", true, true, false, ""},
      {out, true, false, false, "https://example.com/a?b=1#c"},
      {out, false, false, false, ""},
      {out, true, true, false, ""},
      {"tolvek-external-link://open", true, false, false, ""},
      {"tolvek-external-link://open?link=https%3A%2F%2Fexample.com%2F", true, false, false, ""},
      {"tolvek-external-link://open?url=javascript%3Aalert(1)", true, false, false, ""},
      {"tolvek-external-link://open?url=http%3A%2F%2Flocalhost%2F", true, false, false, ""},
      {"tolvek-external-link://open?url=ftp%3A%2F%2Fx%2F&url=https%3A%2F%2Fexample.com%2F", true, false, false, ""},
  };
  for (const auto& c : cases) {
    NavigationInput in;
    in.address = c.address;
    // Present in every row, so the check on consume_entry proves that an existing entry is left
    // alone.
    in.entry = "https://example.com/";
    in.gesture = c.gesture;
    // Both flags are set, so a redirect is ignored for being a redirect, not for lack of standing.
    if (c.redirect) in.redirect_of = Standing{true, true};
    const Decision d = decide(in);
    EXPECT_FALSE(d.allow) << c.address;
    EXPECT_FALSE(d.event) << c.address;
    EXPECT_FALSE(d.consume_entry) << c.address;
    EXPECT_EQ(d.panel_toggle, c.toggle) << c.address;
    EXPECT_EQ(d.outside, c.chrome.empty() ? Browser::none : Browser::chrome) << c.address;
    // Also requires an empty address when no browser is chosen.
    EXPECT_EQ(d.outside_address, c.chrome) << c.address;
  }
}

// Under the internal policy an ordinary page becomes a tab even without a gesture, while starting
// an outside browser takes one. Sign-in pages never become tabs, and refused addresses lead to
// nothing even with a gesture.
TEST(DecideNewWindow, NewTabsOutsideBrowsersOrNothing) {
  // The query and fragment must reach the new tab unchanged, unlike in the navigation event.
  const std::string page = "https://example.com/new?q=1#h";
  struct Case {
    std::string address;
    bool internal, gesture;
    Browser outside;
    std::optional<std::string> tab;
  } cases[] = {
      {page, true, true, Browser::none, page},
      {page, true, false, Browser::none, page},
      {page, false, true, Browser::chrome, {}},
      {page, false, false, Browser::none, {}},
      {"https://login.example.com/?x", true, true, Browser::default_browser, {}},
      {"https://login.example.com/?x", true, false, Browser::none, {}},
      {"javascript:alert(1)", true, true, Browser::none, {}},
      {"http://localhost:3000/", true, true, Browser::none, {}},
  };
  for (const auto& c : cases) {
    const NewWindowDecision d = decide_new_window(c.address, c.internal, c.gesture);
    EXPECT_EQ(d.outside, c.outside) << c.address;
    EXPECT_EQ(d.new_tab, c.tab) << c.address;
    if (c.outside != Browser::none) {
      // Checked only where a browser is expected; those addresses parse, so the dereference has a
      // value.
      EXPECT_EQ(d.outside_address, url::parse(c.address)->href());
    }
  }
}

}  // namespace
}  // namespace browser
