/*
 * Runs request() against the HTTPS double and checks which JSON or failure text comes back for
 * each kind of answer. A test first places an answer for "/probe", then calls, then compares the
 * result and, where it matters, the requests the double recorded. Time limit, size cap and CA are
 * varied by replacing the process-wide settings, which the fixture puts back afterwards.
 */
#include "quil_mail/request.h"

#include <gtest/gtest.h>

#include "quil_mail/settings.h"
#include "quil_mail/test_fixture.h"

namespace quil_mail {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using Shape = Answer::Shape;

class RequestTest : public testing::MailTest {
 protected:
  // The double was never told to accept "tok"; this works because an answer placed by a test is
  // given before the token is checked.
  core::Result<core::Json> probe() { return request("GET", provider.base() + "/probe", "tok"); }
};

TEST_F(RequestTest, StatusesAndBodies) {
  struct Case {
    const char* name;
    Answer answer;
    // JSON stands for an expected success and a string for the expected error text; the loop picks
    // its assertions by which one is held.
    std::variant<core::Json, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"401", {401, R"({"error":1})"}, std::string(kSessionExpired)},
      {"403", {403, ""}, std::string(kPermissionMissing)},
      {"429", {429, "slow down"}, std::string(kRateLimited)},
      {"500", {500, "{}"}, std::string("Mail provider returned HTTP 500.")},
      {"503 cut short", {503, "{", Shape::cut}, std::string("Mail provider returned HTTP 503.")},
      {"202 with junk", {202, "not json at all"}, core::Json::object()},
      {"204 with junk", {204, "junk"}, core::Json::object()},
      {"202 cut short", {202, "{\"partial", Shape::cut}, core::Json::object()},
      {"200 empty", {200, ""}, core::Json::object()},
      {"200 JSON", {200, R"({"a":[1,"é"]})"}, core::Json::parse(R"({"a":[1,"é"]})")},
      {"200 not JSON", {200, "<html>"}, std::string(kInvalidResponse)},
      {"200 duplicate keys", {200, R"({"a":1,"a":2})"}, std::string(kInvalidResponse)},
      {"200 not UTF-8", {200, "\"\xff\xfe\""}, std::string(kUnreadable)},
      {"200 cut after the head", {200, R"({"messages":[)", Shape::cut}, std::string(kUnreadable)},
      {"302 read, not followed", {302, R"({"moved":true})", Shape::whole, {{"Location", "/elsewhere"}}},
       core::Json::parse(R"({"moved":true})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.answer("/probe", c.answer);
    auto got = probe();
    if (std::holds_alternative<std::string>(c.expected)) {
      ASSERT_FALSE(got) << core::dump_compact(*got);
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, std::get<core::Json>(c.expected));
    }
  }
  // The 302 case names this path in its Location header, so an empty record shows that the
  // redirect was not followed.
  EXPECT_TRUE(provider.requests("/elsewhere").empty());
}

TEST_F(RequestTest, SendsTheTokenAndAJsonBody) {
  provider.answer("/probe", {200, "{}"});
  ASSERT_TRUE(request("PATCH", provider.base() + "/probe", "tok-1", core::Json{{"flag", {{"flagStatus", "flagged"}}}}));
  ASSERT_TRUE(request("GET", provider.base() + "/probe", "tok-2"));
  auto log = provider.requests("/probe");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PATCH");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"flag":{"flagStatus":"flagged"}})");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(log[1].body, "");
}

TEST_F(RequestTest, NoAnswerAndAnAnswerNotReadInTime) {
  // Both answers stall until the double is destroyed, so the time limit ends each call. What
  // differs is whether a status had arrived: none gives kUnreachable, a 200 gives kUnreadable.
  set_timeout(300ms);
  provider.answer("/probe", {200, "{}", Shape::stall_head});
  EXPECT_EQ(probe().error(), kUnreachable);
  provider.answer("/probe", {200, R"({"a":)", Shape::stall_body});
  EXPECT_EQ(probe().error(), kUnreadable);
}

TEST_F(RequestTest, AnAnswerPastTheCapIsUnreadable) {
  Settings s = *settings();
  s.max_body = 1000;
  set_settings(s);
  // The body is 2002 bytes of valid JSON, so only the cap of 1000 can make it fail.
  provider.answer("/probe", {200, "[" + std::string(2000, ' ') + "]"});
  EXPECT_EQ(probe().error(), kUnreadable);
}

TEST_F(RequestTest, AClosedPortAndAWrongCertificateAreUnreachable) {
  int closed = 0;
  {
    // The inner scope destroys this server after its port has been read, which leaves a port
    // number with no server behind it.
    testsupport::HttpServer gone;
    closed = gone.port();
  }
  EXPECT_EQ(request("GET", "https://localhost:" + std::to_string(closed) + "/x", "tok").error(), kUnreachable);

  // This CA did not issue the double's certificate, so the connection fails during the TLS
  // handshake. The empty request log at the end shows that the token was not sent.
  testsupport::TestCa other(env.root() / "other-ca");
  Settings s = *settings();
  s.ca_file = other.ca_cert_path().string();
  set_settings(s);
  provider.answer("/probe", {200, "{}"});
  EXPECT_EQ(probe().error(), kUnreachable);
  EXPECT_TRUE(provider.requests("/probe").empty());
}

TEST(RequestAddress, FormEncoding) {
  // The "é" is two bytes in UTF-8 and therefore becomes two escapes, %C3%A9.
  EXPECT_EQ(segment("a/b c+é*-._~"), "a%2Fb+c%2B%C3%A9*-._%7E");
  EXPECT_EQ(query({{"$top", "30"}, {"q", "in:inbox"}}), "?%24top=30&q=in%3Ainbox");
}

}  // namespace
}  // namespace quil_mail
