/*
 * Runs http_send, http_stream_lines and redirect_step against known answers. Except for the
 * redirect table, the tests share a fixture that owns a local server with fixed routes; a test may
 * add routes of its own, then sends a request and checks either the reply or the error's kind,
 * message and head status. Handlers run on the server's side while the test waits in the client
 * call, so state used by both at once has to be atomic. The server's request log serves as proof
 * of what did or did not reach it.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::TestCa;

// Sends each chunk as its own HTTP chunk.
void send_chunks(httplib::Response& res, std::vector<std::string> chunks) {
  // httplib calls the provider after the route handler has returned, so the lambda must own the
  // chunks rather than refer to the handler's locals.
  res.set_chunked_content_provider(
      "application/x-ndjson", [chunks = std::move(chunks)](std::size_t, httplib::DataSink& sink) {
        // A failed write means the client is no longer reading; returning false ends the response
        // there.
        for (const auto& chunk : chunks)
          if (!sink.write(chunk.data(), chunk.size())) return false;
        // done() ends the chunked body. Without it httplib would call the provider again and send
        // the same chunks once more.
        sink.done();
        return true;
      });
}

// Gives each test a fresh server whose routes are set up in the constructor. Routes added by a
// test live on that test's server only, so the paths of different tests cannot collide.
class HttpTest : public testsupport::IsolatedTest {
 protected:
  HttpTest() {
    // Reflects both directions of a request: the X-Test header comes back as X-Echo, and the body
    // is the method, a space and the request body. A GET without a body therefore answers "GET "
    // with the trailing space.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo", req.get_header_value("X-Test"));
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    server.raw().Get("/echo", echo).Post("/echo", echo).Put("/echo", echo);
    // The digits in the path become the status, so /status/404 answers 404 with a body that is the
    // same for every code.
    server.raw().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    server.raw().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo");
    });
    // Redirects to itself, so a client that follows redirects ends only by its own limit.
    server.raw().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop");
    });
    // Sends nothing until the server stops, so the client's timeout has to fire before any
    // response head arrives.
    server.raw().Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      server.wait_for_stop();
      res.set_content("late", "text/plain");
    });
    // 1000 bytes sent with a Content-Length, so their size is known from the head.
    server.raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "text/plain");
    });
    // The same 1000 bytes as ten chunks of 100. A chunked response announces no total, so a limit
    // on it can only be applied by counting what arrives.
    server.raw().Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      send_chunks(res, std::vector<std::string>(10, std::string(100, 'x')));
    });
  }

  // Only builds the request; nothing is sent. The method stays at its default, which the echo
  // route shows to be GET. The 10s timeout is far above what a local answer needs, so a test about
  // something else does not fail by timeout.
  HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = server.url(path);
    request.timeout = 10s;
    return request;
  }

  HttpServer server;
};

TEST_F(HttpTest, PostRoundTripsHeadersAndBody) {
  HttpRequest request = get("/echo");
  request.method = "POST";
  request.headers = {{"X-Test", "hello there"}, {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  auto reply = http_send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"(POST {"a":1})");
  // Header lookup ignores case: the server sent X-Echo and Content-Type. A header that is absent
  // gives nullopt, not an empty string.
  EXPECT_EQ(reply->header("x-echo"), "hello there");
  EXPECT_EQ(reply->header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(reply->header("X-Missing"), std::nullopt);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  // An Expect header would ask the server for a go-ahead before the body is sent, which can cost a
  // wait on each upload.
  EXPECT_FALSE(log[0].headers.count("Expect"));
  EXPECT_EQ(log[0].body, R"({"a":1})");
}

TEST_F(HttpTest, MethodsWithAndWithoutBody) {
  struct Case {
    const char* method;
    const char* body;
    const char* expected;
  };
  // The last row matters most: a PUT with an empty body must still go out as a PUT and not fall
  // back to another method.
  for (const Case& c : {Case{"GET", "", "GET "}, Case{"PUT", "data", "PUT data"},
                        Case{"PUT", "", "PUT "}}) {
    SCOPED_TRACE(c.method + std::string(" ") + c.body);
    HttpRequest request = get("/echo");
    request.method = c.method;
    request.body = c.body;
    auto reply = http_send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, c.expected);
  }
}

// An HTTP error status is a successful exchange: http_send returns a reply for 404 and 500, and
// callers must look at the status themselves. A redirect that is not followed is likewise returned
// as it came, with its 302 and Location.
TEST_F(HttpTest, EveryStatusIsAResponse) {
  struct Case {
    const char* path;
    bool follow;
    long status;
    const char* body;
  };
  for (const Case& c : {Case{"/status/404", false, 404, "status body"},
                        Case{"/status/500", false, 500, "status body"},
                        Case{"/redirect", false, 302, ""},
                        Case{"/redirect", true, 200, "GET "}}) {
    SCOPED_TRACE(c.path + std::string(c.follow ? " followed" : ""));
    HttpRequest request = get(c.path);
    request.follow_redirects = c.follow;
    auto reply = http_send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // Headers of the last response only.
    EXPECT_EQ(reply->header("Location").has_value(), c.status == 302);
  }
}

// Covers requests that end without a usable reply. Each row sets one condition that makes the
// transfer fail and names the error kind it must map to.
TEST_F(HttpTest, TransportFailuresAreErrors) {
  struct Case {
    const char* path;
    std::chrono::milliseconds timeout;
    std::optional<std::size_t> max_body;
    bool follow;
    HttpErrorKind kind;
  };
  // The limit of 999 is one byte below the 1000 that both big routes send, once with an announced
  // length and once without.
  for (const Case& c : {Case{"/hang", 100ms, {}, false, HttpErrorKind::timeout},
                        Case{"/big", 10s, 999, false, HttpErrorKind::too_large},
                        Case{"/big-chunked", 10s, 999, false, HttpErrorKind::too_large},
                        Case{"/loop", 10s, {}, true, HttpErrorKind::other}}) {
    SCOPED_TRACE(c.path);
    HttpRequest request = get(c.path);
    request.timeout = c.timeout;
    request.max_body = c.max_body;
    request.follow_redirects = c.follow;
    auto start = std::chrono::steady_clock::now();
    auto reply = http_send(request);
    ASSERT_FALSE(reply);
    // Compared as text so that a mismatch prints the names of the kinds.
    EXPECT_EQ(to_string(reply.error().kind), to_string(c.kind)) << reply.error().message;
    EXPECT_FALSE(reply.error().message.empty());
    // The bound lies below the 10s timeout of the last three rows, so they must fail by their own
    // cause and not by waiting the timeout out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }

  // The limit is inclusive: 1000 bytes pass with max_body at 1000, while the same route failed
  // above at 999.
  HttpRequest exact = get("/big-chunked");
  exact.max_body = 1000;
  auto reply = http_send(exact);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body.size(), 1000u);
}

// Checks head_status, which lets a caller tell a failure before any final response head from one
// in the middle of a body.
TEST_F(HttpTest, FailuresTellWhetherTheResponseHeadArrived) {
  // A body promised longer than it is: cut after five bytes, or five bytes and then silence.
  auto partial = [this](bool stall) {
    return [this, stall](const httplib::Request&, httplib::Response& res) {
      // Two different statuses, so a head_status that is fixed or mixed up would show in one of
      // the rows.
      res.status = stall ? 200 : 503;
      // Announces 100 bytes but delivers five, so the client knows that the body is incomplete.
      res.set_content_provider(100, "text/plain", [this, stall](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("hello", 5);
        // Holding the connection open makes the client run into its timeout; without the stall,
        // returning false cuts the body off at once.
        if (stall) server.wait_for_stop();
        return false;
      });
    };
  };
  server.raw().Get("/cut", partial(false));
  server.raw().Get("/stall", partial(true));
  int closed_port = 0;
  {
    // The inner server lives just long enough to yield a port number. After the block it is gone,
    // so a connection to that port is refused.
    HttpServer closed;
    closed_port = closed.port();
  }
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::optional<std::size_t> max_body;
    bool follow;
    HttpErrorKind kind;
    std::optional<long> head_status;
  };
  // /loop does receive heads, yet expects no head_status: the 302 of a redirect being followed
  // does not count as the response's head. /hang has none because nothing was sent. The last three
  // rows fail after the head and so report its status.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", 10s, {}, false, HttpErrorKind::connect, {}},
      {server.url("/hang"), 200ms, {}, false, HttpErrorKind::timeout, {}},
      {server.url("/loop"), 10s, {}, true, HttpErrorKind::other, {}},
      {server.url("/cut"), 10s, {}, false, HttpErrorKind::other, 503},
      {server.url("/stall"), 300ms, {}, false, HttpErrorKind::timeout, 200},
      {server.url("/big"), 10s, 999, false, HttpErrorKind::too_large, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest request;
    request.url = c.url;
    request.timeout = c.timeout;
    request.max_body = c.max_body;
    request.follow_redirects = c.follow;
    auto reply = http_send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_string(reply.error().kind), to_string(c.kind)) << reply.error().message;
    // Both sides are optionals, so an unset expectation also fails if a status is reported.
    EXPECT_EQ(reply.error().head_status, c.head_status) << reply.error().message;
  }
}

TEST_F(HttpTest, ClosedPortAndBadRequestsAreErrors) {
  int port = 0;
  {
    HttpServer closed;
    port = closed.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto reply = http_send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::connect) << reply.error().message;

  // A line break inside a value would start a second header line in the request, and a space is
  // not allowed in a header name. Both must be refused, not sent in altered form.
  for (auto bad : {std::pair<std::string, std::string>{"X-Bad", "a\r\nInjected: yes"},
                   std::pair<std::string, std::string>{"Bad Name", "x"}}) {
    request = get("/echo");
    request.headers = {bad};
    reply = http_send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::other);
  }
  request = get("/echo");
  request.url = "ftp://127.0.0.1/";
  reply = http_send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::other);
  // The log is still empty, so the malformed requests were refused before they reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpTest, HttpsTrustsOnlyTheGivenCa) {
  // Two unrelated authorities in separate directories. The TLS server uses the first; the second
  // exists only to be the wrong one.
  TestCa ca(env.tmp() / "ca");
  TestCa other(env.tmp() / "other");
  HttpServer tls(ca);
  tls.raw().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  // Leads from the TLS server to the fixture's plain HTTP server, whose log then shows whether the
  // client went there.
  tls.raw().Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url("/echo"));
  });

  HttpRequest request;
  request.url = tls.url("/hello");
  request.ca_file = ca.ca_cert_path().string();
  auto reply = http_send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "secure");

  // Never from https to http, even when following redirects.
  request.url = tls.url("/to-http");
  request.follow_redirects = true;
  reply = http_send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::other) << reply.error().message;
  // The error alone could also come from a later stage; the empty log shows that the plain request
  // was never made.
  EXPECT_TRUE(server.requests().empty());

  // First a CA that did not sign the server's certificate, then no CA file at all, which leaves
  // the system's authorities. Neither knows the test CA, so both must end as tls errors.
  for (std::optional<std::string> ca_file :
       {std::optional<std::string>(other.ca_cert_path().string()),
        std::optional<std::string>()}) {
    SCOPED_TRACE(ca_file.value_or("system CAs"));
    request.url = tls.url("/hello");
    request.ca_file = ca_file;
    reply = http_send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::tls) << reply.error().message;
  }
}

TEST_F(HttpTest, StreamedLinesArriveAsTheServerSendsThem) {
  // Both are atomic because the server's handler and the client's callback use them from different
  // threads.
  std::atomic<int> received{0};
  std::atomic<bool> server_waited_in_vain{false};
  server.raw().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](std::size_t,
                                                                 httplib::DataSink& sink) {
      for (int i = 1; i <= 3; ++i) {
        std::string line = "{\"n\":" + std::to_string(i) + "}\n";
        if (!sink.write(line.data(), line.size())) return false;
        // The next line only after the client has handed this one over.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // Were the client to collect the whole body before calling back, received would stay at 0
        // and this wait would run out. The deadline turns such a deadlock into a failed
        // expectation instead of a hanging test.
        while (received < i && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        if (received < i) server_waited_in_vain = true;
      }
      sink.done();
      return true;
    });
  });
  std::vector<std::string> lines;
  auto reply = http_stream_lines(get("/stream"), [&](std::string_view line) {
    lines.emplace_back(line);
    // Counted after the line is stored, so the server goes on only once the line has really been
    // handed over.
    ++received;
    return true;
  });
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_FALSE(server_waited_in_vain);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/x-ndjson");
  // Lines handed to the callback are not kept in the reply as well.
  EXPECT_EQ(reply->body, "");
}

TEST_F(HttpTest, StreamedLinesAreSplitOnLineFeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Each row gives the chunks as sent and the lines expected. In the fourth, "hel" is held back
  // until "lo\nwor" completes "hello"; "wor" then waits for "ld\n" to give "world". A carriage
  // return before the line feed is dropped, and a last line without a line feed still counts.
  const std::vector<Case> cases = {
      {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
      {"unterminated last line", {"a\nb"}, {"a", "b"}},
      {"empty lines kept", {"a\n\n", "b\n"}, {"a", "", "b"}},
      {"lines across chunks", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
      {"no body", {}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is captured by value because the handler runs after this loop has ended. It also
    // names the route, as the case names contain spaces.
    server.raw().Get("/lines/" + std::to_string(i),
                     [&, i](const httplib::Request&, httplib::Response& res) {
                       send_chunks(res, cases[i].chunks);
                     });
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> lines;
    auto reply = http_stream_lines(get("/lines/" + std::to_string(i)), [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(lines, cases[i].lines);
  }
}

// The callback's return value controls the transfer: false ends it with the kind aborted, which
// callers can tell from a network failure.
TEST_F(HttpTest, StreamStopsWhenTheReaderSaysSo) {
  server.raw().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      // Takes at least two seconds in full but is finite, so the handler ends even if the client
      // fails to stop. Normally the write fails first, once the client has hung up.
      for (int i = 0; i < 2000; ++i) {
        if (!sink.write("line\n", 5)) return false;
        std::this_thread::sleep_for(1ms);
      }
      sink.done();
      return true;
    });
  });
  int count = 0;
  auto reply = http_stream_lines(get("/endless"), [&](std::string_view) { return ++count < 3; });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::aborted) << reply.error().message;
  EXPECT_EQ(count, 3);

  // So does an exception, which reaches the caller.
  count = 0;
  EXPECT_THROW(http_stream_lines(get("/endless"),
                                 [&](std::string_view) -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);

  // And a false for the final, unterminated line.
  server.raw().Get("/tail", [](const httplib::Request&, httplib::Response& res) {
    send_chunks(res, {"a\nb"});
  });
  // "b" has no line feed and is handed over only when the body ends. A refusal at that point must
  // still turn the finished transfer into an error.
  reply = http_stream_lines(get("/tail"), [](std::string_view line) { return line != "b"; });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::aborted);
}


// Tests the decision about one redirect without any network. Given the request, the status and the
// target, redirect_step yields either the next request or the reason for refusing it.
TEST(RedirectStep, Cases) {
  // Two headers that carry credentials, one that describes the body, and three that should survive
  // every accepted redirect.
  const std::vector<std::pair<std::string, std::string>> relay = {
      {"Authorization", "Bearer t"}, {"apikey", "k"}, {"Content-Type", "application/json"},
      {"Accept", "*/*"}, {"If-Match", "\"e\""}, {"Range", "bytes=0-"}};
  struct Case {
    std::string method;
    long status;
    std::string next;
    std::string refused;  // a part of the refusal, or empty
    std::string method_after;
    bool body_kept;
    std::vector<std::string> headers_after;
  };
  const std::vector<Case> cases = {
      {"POST", 303, "https://a.test/next", "", "GET", false, {"Authorization", "apikey", "Accept", "If-Match", "Range"}},
      {"POST", 301, "https://a.test/next", "", "GET", false, {"Authorization", "apikey", "Accept", "If-Match", "Range"}},
      {"HEAD", 302, "https://a.test/next", "", "HEAD", true, {"Authorization", "apikey", "Content-Type", "Accept", "If-Match", "Range"}},
      {"PUT", 307, "https://a.test/next", "", "PUT", true, {"Authorization", "apikey", "Content-Type", "Accept", "If-Match", "Range"}},
      {"PUT", 308, "https://b.test/next", "", "PUT", true, {"Content-Type", "Accept", "If-Match", "Range"}},
      {"GET", 302, "https://a.test:8443/next", "", "GET", false, {"Accept", "If-Match", "Range"}},  // another port
      {"GET", 302, "https://A.TEST/next", "", "GET", false, {"Authorization", "apikey", "Accept", "If-Match", "Range"}},
      {"GET", 302, "http://a.test/next", "not https", "", false, {}},
      {"GET", 302, "", "cannot be read", "", false, {}},
      {"GET", 302, "https://", "cannot be read", "", false, {}},
      {"GET", 304, "https://a.test/next", "no redirect", "", false, {}},
  };
  for (const auto& c : cases) {
    // Every row carries a body, even GET and HEAD, so an empty body afterwards means that it was
    // removed.
    HttpRequest request{.method = c.method, .url = "https://a.test/start", .headers = relay, .body = "{}"};
    auto next = redirect_step(request, c.status, c.next);
    // A refused row holds no next request, so the loop must move on before the checks below read
    // one.
    if (!c.refused.empty()) {
      ASSERT_FALSE(next) << c.status << " " << c.next;
      EXPECT_NE(next.error().find(c.refused), std::string::npos) << next.error();
      continue;
    }
    ASSERT_TRUE(next) << c.status << " " << c.next << ": " << next.error();
    EXPECT_EQ(next->url, c.next);
    EXPECT_EQ(next->method, c.method_after) << c.status;
    EXPECT_EQ(next->body, c.body_kept ? "{}" : "") << c.status;
    // Comparing the names as a list also checks that the surviving headers keep their order.
    std::vector<std::string> names;
    for (const auto& [name, value] : next->headers) names.push_back(name);
    EXPECT_EQ(names, c.headers_after) << c.method << " " << c.status << " " << c.next;
  }
}

TEST_F(HttpTest, AStreamTellsItsStatusFirstAndGathersAnErrorPage) {
  // The carriage return and line feed that end "b" open the second chunk, so the line can be
  // completed only there.
  server.raw().Get("/ok", [](const httplib::Request&, httplib::Response& res) { send_chunks(res, {"a\nb", "\r\nc"}); });
  server.raw().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("model \"x\" not found\nsecond line", "text/plain");
  });
  server.raw().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  std::vector<std::string> seen;
  // The callback sees the status before any body and chooses how the body is treated: gathered
  // into the reply for 400 and above, split into lines otherwise. It writes to the same list as
  // on_line, so the list also proves the order of the calls.
  LineStreamOptions options{.on_head = [&](long status) {
    seen.push_back("head " + std::to_string(status));
    return status >= 400 ? StreamBody::gather : StreamBody::lines;
  }};
  auto on_line = [&](std::string_view line) {
    seen.emplace_back(line);
    return true;
  };
  auto ok = http_stream_lines(get("/ok"), on_line, options);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200", "a", "b", "c"}));

  seen.clear();
  auto missing = http_stream_lines(get("/missing"), on_line, options);
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  // A gathered body keeps its line feed; it is not split and joined again.
  EXPECT_EQ(missing->body, "model \"x\" not found\nsecond line");
  EXPECT_EQ(seen, std::vector<std::string>{"head 404"}) << "the page is gathered, not handed over";

  seen.clear();
  auto empty = http_stream_lines(get("/empty"), on_line, options);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(seen, std::vector<std::string>{"head 503"}) << "a body-less answer still has its head";
}

TEST_F(HttpTest, AStreamLineBeyondItsLimitStopsTheTransfer) {
  // Neither 300-byte chunk exceeds the limit of 512, but together they form one line of 600. The
  // limit must therefore count across chunks.
  server.raw().Get("/long", [](const httplib::Request&, httplib::Response& res) {
    send_chunks(res, {"short\n", std::string(300, 'x'), std::string(300, 'y') + "\nlater\n"});
  });
  server.raw().Get("/long-complete", [](const httplib::Request&, httplib::Response& res) {
    // Here the long line arrives with its line feed already present, so checking only unfinished
    // lines would let it through.
    send_chunks(res, {"short\n" + std::string(600, 'z') + "\nlater\n"});
  });
  for (const char* path : {"/long", "/long-complete"}) {
    std::vector<std::string> lines;
    auto reply = http_stream_lines(
        get(path),
        [&](std::string_view line) {
          lines.emplace_back(line);
          return true;
        },
        {.max_line = 512});
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().kind, HttpErrorKind::too_large) << path;
    EXPECT_EQ(reply.error().message, "a line longer than 512 bytes") << path;
    EXPECT_EQ(reply.error().head_status, 200) << path;
    // The line before the long one was delivered; "later" was not, although it was sent right
    // behind it.
    EXPECT_EQ(lines, std::vector<std::string>{"short"}) << path;
  }
}

}  // namespace
}  // namespace core
