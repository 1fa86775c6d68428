// The one request routine and the paging of lists, against an HTTPS double.

#include "quil_calendar/provider.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quil_calendar/test_fixture.h"

namespace quil_calendar {
namespace {

using core::Json;
using testing::error_of;

class Provider : public testing::CalendarTest {};

// A loopback port that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so `sin_port` is 0 and the system picks a free port at bind; getsockname then reads
  // back which one. Closing the socket leaves that port without a listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Goes in as the size of the buffer and comes out as the size of the address written.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(Provider, RequestInZoneStatusesAndHeaders) {
  // An empty body is not JSON, so even 200 and 204 fail with it. 302 is below 400 and is thus
  // treated as an answer to parse, which its empty body fails. 418 and 500 have no text of their
  // own and get the general one with the number filled in.
  const struct {
    int status;
    std::string body;
    std::string outcome;  // the JSON written compactly, or the error text
  } cases[] = {
      {200, R"({"id":"x"})", R"({"id":"x"})"},
      {201, R"([1,2])", "[1,2]"},
      {200, "", kUnreadable},
      {204, "", kUnreadable},
      {302, "", kUnreadable},
      {200, "<html>", kUnreadable},
      {401, R"({"error":{}})", kSignInExpired},
      {403, "", kForbidden},
      {404, "", kGone},
      {429, "", kBusy},
      {500, "", "Calendar provider request failed (HTTP 500)"},
      {418, "", "Calendar provider request failed (HTTP 418)"},
  };
  for (const auto& c : cases) {
    // The status is part of the path, so each case has its own entry in the double.
    answer("POST /status/" + std::to_string(c.status), c.status, c.body);
    const auto got = request_in_zone("POST", base() + "/status/" + std::to_string(c.status), "tok", "Europe/Paris",
                                     Json{{"a", 1}});
    EXPECT_EQ(got ? core::dump_compact(*got) : got.error(), c.outcome) << c.status;
  }
  // Every case sends the same token, zone and body, so looking at the first request is enough.
  const auto sent = requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("Prefer"), "outlook.timezone=\"Europe/Paris\"");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"a":1})");

  answer("GET /plain", 200, "{}");
  // ASSERT, because the checks below look at the last recorded request, which must be this one.
  ASSERT_TRUE(request_in_zone("GET", base() + "/plain", "tok", "UTC"));
  EXPECT_EQ(requests().back().body, "");
  EXPECT_EQ(requests().back().header("Content-Type"), "");
}

TEST_F(Provider, RequestInZoneWithoutAnAnswer) {
  // A refused connection gives no status at all, so the text comes from the transport error
  // branch.
  EXPECT_EQ(error_of(request_in_zone("GET", "https://127.0.0.1:" + std::to_string(closed_port()) + "/x", "t", "UTC")),
            kUnreachable);
  auto s = *settings();
  // Replaces the fixture's 10 seconds, so the hanging answer below is given up after a fifth of a
  // second.
  s.http_timeout = std::chrono::milliseconds(200);
  set_settings(s);
  answer("GET /slow", testing::kHang, "");
  EXPECT_EQ(error_of(request_in_zone("GET", base() + "/slow", "t", "UTC")), kUnreachable);

  // The requests made so far stay in the server's record, so only growth from here on matters.
  const auto before = requests().size();
  for (const char* zone : {"Europe/Paris\r\nX-Evil: 1", "a\"b", "line\nfeed", "nul\0x"})
    EXPECT_EQ(error_of(request_in_zone("GET", base() + "/plain", "t", std::string_view(zone, std::strlen(zone) + 2))),
              kInvalidZone)
        << zone;
  EXPECT_EQ(requests().size(), before) << "nothing is sent for a bad zone";
}

TEST_F(Provider, GooglePagesReplaceThePageToken) {
  // `pageToken` stands in the middle to show that the old pair is dropped and the new one goes to
  // the end, with the others keeping their order. `a+b` and `1%2B2` must survive decoding and
  // encoding: they mean "a b" and "1+2".
  const std::string first = "/calendar/v3/x/events?maxResults=2500&pageToken=old&q=a+b&t=1%2B2";
  // The token is raw text here and must be form-encoded in the next address: `n+x/=` becomes
  // `n%2Bx%2F%3D`.
  answer("GET " + first, 200, R"({"items":[{"id":1},{"id":2}],"nextPageToken":"n+x/="})");
  // A page without items adds nothing but is still followed. An address that differs in any
  // character gets the double's 404, which would end the paging with kGone.
  answer("GET /calendar/v3/x/events?maxResults=2500&q=a+b&t=1%2B2&pageToken=n%2Bx%2F%3D", 200,
         R"({"nextPageToken":"last"})");
  answer("GET /calendar/v3/x/events?maxResults=2500&q=a+b&t=1%2B2&pageToken=last", 200, R"({"items":[{"id":3}]})");
  const auto items = pages(base() + first, "tok", true);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(core::dump_compact(Json(*items)), R"([{"id":1},{"id":2},{"id":3}])");
  EXPECT_EQ(targets().size(), 3u);
  // The zone preference goes out with Google requests too, since both services share one request
  // routine.
  for (const auto& r : requests()) EXPECT_EQ(r.header("Prefer"), "outlook.timezone=\"UTC\"");
}

TEST_F(Provider, GraphNextLinksStayOnTheGraphBase) {
  const std::string first = "/v1.0/me/calendars?$top=100";
  for (const std::string& link : std::vector<std::string>{"http://localhost:" + std::to_string(server.port()) + "/v1.0/me/calendars?page=2",
                                  std::string("https://elsewhere.test/v1.0/me/calendars?page=2"),
                                  base() + "/beta/me/calendars?page=2", base() + "/v1.0/"}) {
    answer("GET " + first, 200, Json{{"value", Json::array({1})}, {"@odata.nextLink", link}}.dump());
    const auto before = requests().size();
    // The item already read from the first page is given up with the failure.
    EXPECT_EQ(error_of(pages(base() + first, "tok", false)), kUnsafeNextLink) << link;
    EXPECT_EQ(requests().size(), before + 1) << "nothing more is sent: " << link;
  }
  answer("GET " + first, 200, Json{{"value", Json::array({1})}, {"@odata.nextLink", base() + "/v1.0/me/calendars?p=2"}}.dump());
  // A `value` that is not a list contributes nothing, and a null link ends the paging like an
  // absent one.
  answer("GET /v1.0/me/calendars?p=2", 200, R"({"value":"not a list","@odata.nextLink":null})");
  EXPECT_EQ(core::dump_compact(Json(pages(base() + first, "tok", false).value())), "[1]");
}

TEST_F(Provider, AtMostOneHundredPages) {
  // Every page points to itself; itemless pages still page on.
  answer("GET /calendar/v3/loop", 200, R"({"nextPageToken":"again"})");
  // The second request already carries `?pageToken=again`; the double still answers it, because it
  // falls back to the entry for the bare path.
  EXPECT_EQ(error_of(pages(base() + "/calendar/v3/loop", "tok", true)), kTooLarge);
  // The limit is tested after the answer to page 100 has been handled, so a 101st request is not
  // sent.
  EXPECT_EQ(requests().size(), 100u);
}

}  // namespace
}  // namespace quil_calendar
