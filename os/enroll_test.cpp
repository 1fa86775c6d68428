/*
 * Runs enrollment against a local HTTPS server and an in-memory keychain, and checks the three
 * things it can change: what the relay receives, what the keychain holds and whether the setup
 * file is still there. The fixture's server answers with whatever status and body the test has set
 * at that moment. outcome() folds the three kinds of result, true, false and error text, into one
 * string, so that tables of cases can compare them directly.
 */
#include "os/enroll.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/base64.h"
#include "core/json.h"
#include "os/sign.h"
#include "platform/testing/memory_keychain.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "vault/vault.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::MemoryKeychain;

const std::string kRelay(vault::kRelayService);
const std::string kEnrollPath = "/base/rest/v1/rpc/qv_enroll";

// The additional "extra" field shows that unknown fields are ignored.
std::string setup_json(const std::string& url, const std::string& anon = "anon-key", const std::string& code = "one-time") {
  return core::dump_compact(core::Json{{"url", url}, {"anon", anon}, {"code", code}, {"extra", 1}});
}

class EnrollTest : public testsupport::IsolatedTest {
 protected:
  EnrollTest() {
    // The handler reads status and answer through this when a request arrives, so a test may
    // change them between calls.
    server.raw().Post(kEnrollPath, [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(answer, "application/json");
      // With a Location present, a client that followed redirects would go there; the test expects
      // a refusal instead.
      if (status >= 300 && status < 400) res.set_header("Location", "/elsewhere");
    });
    settings.ca_file = ca.ca_cert_path().string();
  }
  void SetUp() override { vault::set_keychain(keychain); }
  // The vault's keychain is shared by the process, so the test's own must not stay behind.
  void TearDown() override { vault::set_keychain(nullptr); }

  // Ends in two slashes on purpose. Both have to be cut off, or the request would miss
  // kEnrollPath.
  std::string base() const { return server.url("/base//"); }
  std::string code_for(const std::string& json) const { return core::base64url_unpadded(json); }
  void write_setup_file(const std::string& text) {
    fs::create_directories(setup_file().parent_path());
    testsupport::spill(setup_file(), text);
  }
  std::optional<std::string> item(const std::string& account) {
    auto found = keychain->find(kRelay, account);
    return found ? std::optional<std::string>(*found) : std::nullopt;
  }
  std::string outcome(const std::optional<std::string>& code) {
    auto result = qv_provision(settings, code);
    return result ? (*result ? "true" : "false") : result.error();
  }

  // Declared before the server, which is built from it; members are initialized in this order.
  testsupport::TestCa ca{env.root() / "ca"};
  testsupport::HttpServer server{ca};
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  EnrollSettings settings;
  int status = 200;
  std::string answer = "{}";
};

TEST_F(EnrollTest, EnrollsWithTheDigestOfATokenOnlyThisDeviceKnows) {
  // This text is not JSON. A pasted code takes precedence, so the file is not read, but it is
  // still removed once enrollment succeeds.
  write_setup_file("left by whoever prepared the machine");
  EXPECT_EQ(outcome(code_for(setup_json(base()))), "true");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto got = server.requests()[0];
  EXPECT_EQ(got.target, kEnrollPath);
  EXPECT_EQ(got.header("apikey"), "anon-key");
  EXPECT_EQ(got.header("Authorization"), "Bearer anon-key");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  const auto token = item("token");
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}")));
  // Compares the whole body, so the token may appear only as the digest of its hex text; the next
  // check looks for the token itself.
  EXPECT_EQ(got.body, R"({"p_code":"one-time","p_token_hash":")" + sha256_hex(*token) + R"("})");
  EXPECT_EQ(got.body.find(*token), std::string::npos);
  // Stored without the trailing slashes that base() adds.
  EXPECT_EQ(item("url"), server.url("/base"));
  EXPECT_EQ(item("anon"), "anon-key");
  EXPECT_FALSE(fs::exists(setup_file()));
}

TEST_F(EnrollTest, TheRelaysAnswerDecides) {
  struct Case {
    int status;
    std::string answer;
    std::string outcome;
    bool stored;
    bool file_kept;
  };
  // An empty 204 counts as success just as 200 does. The two answers about expiry differ only in
  // case: the search is for lower-case "expired", so "Code Expired" gets the general refusal.
  const std::vector<Case> cases = {
      {200, "{}", "true", true, false},
      {204, "", "true", true, false},
      {301, "", kRelayRefused, false, true},  // no enrollment: the code was not spent
      {400, R"({"message":"code expired"})", kSetupExpired, false, false},
      {400, R"({"message":"Code Expired"})", kRelayRefused, false, false},
      {500, "oops", kRelayRefused, false, false},
  };
  for (const auto& c : cases) {
    // Clears what an earlier case stored, so that the token found below can only come from this
    // one.
    for (const char* account : {"url", "anon", "token"}) (void)keychain->remove(kRelay, account);
    write_setup_file(setup_json(base()));
    status = c.status;
    answer = c.answer;
    // No code is passed, so each case goes through the setup file just written.
    EXPECT_EQ(outcome(std::nullopt), c.outcome) << c.status;
    EXPECT_EQ(item("token").has_value(), c.stored) << c.status;
    EXPECT_EQ(fs::exists(setup_file()), c.file_kept) << c.status;
  }
  // After a refusal the file is gone: a call without a code has nothing to go on.
  EXPECT_EQ(outcome(std::nullopt), "false");
}

TEST_F(EnrollTest, ARelayThatCannotBeReachedChangesNothing) {
  // Three ways of getting no answer: a server whose certificate comes from a CA that is not
  // trusted, a port where the connection is refused, and a server that accepts the request but
  // stays silent.
  testsupport::TestCa stranger(env.root() / "other-ca");
  const std::string closed = "https://127.0.0.1:1";
  testsupport::HttpServer silent(ca);
  // Holds the request for up to 5 seconds, well past the 500 ms timeout set below, unless the
  // server is stopped first.
  silent.raw().Post(R"(/.*)", [&](const httplib::Request&, httplib::Response&) { silent.wait_for_stop(5s); });
  settings.timeout = 500ms;
  for (const std::string& url : {base(), closed, silent.url("/")}) {
    if (url == base()) settings.ca_file = stranger.ca_cert_path().string();
    else settings.ca_file = ca.ca_cert_path().string();
    write_setup_file(setup_json(url));
    // An empty code counts as none, so the address comes from the setup file.
    EXPECT_EQ(outcome(""), kRelayUnreachable) << url;
    // The code may still be unspent, so the file has to stay for a later try.
    EXPECT_TRUE(fs::exists(setup_file())) << url;
    EXPECT_EQ(keychain->item_count(), 0u) << url;
  }
}

TEST_F(EnrollTest, SetupCodesAndFiles) {
  const std::string good = setup_json(base());
  // Standard base64 with "/" and "+" (from the "???" and "~~~"), and padding.
  std::string json = core::dump_compact(core::Json{{"url", base()}, {"anon", "anon-key"}, {"code", "one-time"}, {"x", "???~~~?"}});
  while (json.size() % 3 == 0) json.insert(json.size() - 1, " ");
  // Only a length that is not a multiple of 3 gives padding, so the loop above puts spaces before
  // the closing brace until that holds. The JSON means the same with them.
  const std::string standard = core::base64_encode(json);
  // Without one of these characters the text would also decode as URL-safe base64, and the
  // fallback to the standard form would go untested.
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos) << standard;
  ASSERT_TRUE(standard.ends_with("=")) << standard;
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> file;  // nullopt: no setup file
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "false"},
      {"  \t\n", std::nullopt, "false"},
      {"  \t\n", good, "true"},
      {code_for(good) + "==", std::nullopt, "true"},  // URL-safe with padding
      {"\n " + standard + " \n", std::nullopt, "true"},
      {"%%%", std::nullopt, kSetupIncomplete},
      {code_for(good).substr(1), std::nullopt, kSetupIncomplete},
      {core::base64url_unpadded("\xff\xfe"), std::nullopt, kBadSetupCode},
      {code_for("not json"), std::nullopt, kBadSetupCode},
      {code_for("[1,2]"), std::nullopt, kBadSetupCode},
      {code_for(R"({"url":"https://x","anon":"a"})"), std::nullopt, kBadSetupCode},
      {code_for(R"({"url":"https://x","anon":"","code":"c"})"), std::nullopt, kBadSetupCode},
      {code_for(R"({"url":"https://x","anon":5,"code":"c"})"), std::nullopt, kBadSetupCode},
      {std::nullopt, setup_json("http://relay.example"), kBadSetupCode},
      {std::nullopt, setup_json("HTTPS://relay.example"), kBadSetupCode},
      {std::nullopt, "{not json", kBadSetupCode},
      {std::nullopt, "\xff", "false"},  // a file that is not UTF-8 cannot be read as one
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts without a setup file, whether the one before it removed its file or kept
    // it.
    fs::remove(setup_file(), ec);
    if (c.file) write_setup_file(*c.file);
    EXPECT_EQ(outcome(c.code), c.outcome) << c.code.value_or("(none)") << " / " << c.file.value_or("(no file)");
  }
  // Only the accepted ones reached the relay.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(EnrollTest, AFailingStoreKeepsWhatWasStoredAndTheSetupFile) {
  // "url" exists, so its store replaces; the new "anon" item cannot be added.
  keychain->put("login", kRelay, "url", "https://old.example");
  // Only adding fails; replacing an existing item still works, so the first store succeeds and the
  // second does not.
  keychain->fail(MemoryKeychain::Op::add, platform::KeychainStatus::auth_failed);
  write_setup_file(setup_json(base()));
  EXPECT_EQ(outcome(std::nullopt), std::string(platform::describe(platform::KeychainStatus::auth_failed)));
  // The new address stays although enrollment failed: nothing is rolled back.
  EXPECT_EQ(item("url"), server.url("/base"));
  EXPECT_FALSE(item("anon"));
  // The token is stored last, so it was never tried.
  EXPECT_FALSE(item("token"));
  EXPECT_TRUE(fs::exists(setup_file()));
}

}  // namespace
}  // namespace os
