// The network helpers against real HTTPS servers on loopback, trusting a CA made for the test.
#include "os/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/http.h"
#include "core/random.h"
#include "os/folders.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::RecordedRequest;

// Answers with what arrived, such as "POST [payload]", so that a test can read from the text which
// method and body survived a redirect.
void echo(const httplib::Request& req, httplib::Response& res) {
  res.set_content(req.method + " [" + req.body + "]", "text/plain");
}

// Sends `bytes` in chunks, without a Content-Length.
void chunked(httplib::Response& res, std::size_t bytes, const std::string& type = "application/octet-stream") {
  // The count of sent bytes lives in the mutable lambda, so it carries over if the provider is
  // called more than once.
  res.set_chunked_content_provider(type, [bytes, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
    static const std::string block(64 * 1024, 'z');
    while (sent < bytes) {
      // The last chunk is cut to what is left: 100,000 bytes go out as 65,536 and 34,464.
      const std::size_t n = std::min(block.size(), bytes - sent);
      if (!sink.write(block.data(), n)) return false;
      sent += n;
    }
    // Ends the chunked body; without it the client would go on waiting for more.
    sink.done();
    return true;
  });
}

// Two HTTPS servers share one CA and a third server speaks plain HTTP, so tests can tell a hop
// within an origin from one to another origin or a downgrade. The routes are set before a test
// sends its first request. Each test gets a fresh fixture, so a limit changed in one test does not
// reach the next.
class NetTest : public testsupport::IsolatedTest {
 protected:
  NetTest() {
    for (auto* s : {&server, &other}) {
      s->raw().Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Delete("/echo", echo);
      s->raw().Get("/headers", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    }
    server.raw().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":"no such row"})", "application/json");
    });
    server.raw().Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("no", "text/plain");
    });
    // Counts down to zero: /hops/2 redirects to /hops/1, then to /hops/0, which answers. N is thus
    // the number of redirects followed.
    server.raw().Get(R"(/hops/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect(server.url("/hops/" + std::to_string(left - 1)), 302);
    });
    server.raw().Get("/to-forbidden", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/forbidden"); });
    // By the HTTP rules a 303 is followed with a GET without a body, while a 307 repeats the
    // method and the body.
    server.raw().Post(R"(/see-other|/temporary)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/echo", req.path == "/see-other" ? 303 : 307);
    });
    server.raw().Put("/temporary", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    server.raw().Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.url("/headers"), 302);
    });
    server.raw().Get("/plain-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.url("/echo"), 302);
    });
    server.raw().Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      chunked(res, std::stoull(req.matches[1]), req.has_param("text") ? "text/plain" : "application/octet-stream");
    });
    // Holds the head back for longer than the 500 ms limits that the slow tests set.
    server.raw().Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      server.wait_for_stop(5s);
      res.set_content("late", "text/plain");
    });
    server.raw().Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        // The first call sends ten bytes, so the head and part of the body are out. The next call
        // starts at offset 10, waits, and breaks the body off.
        if (offset == 0) return sink.write("first part", 10);
        server.wait_for_stop(5s);
        return false;
      });
    });
    // An error status on purpose: an upload has to hand it back as a result, not as a failure.
    server.raw().Put("/upload", [](const httplib::Request&, httplib::Response& res) {
      res.status = 409;
      res.set_content("exists", "text/plain");
    });
    // Without this the client would check against the system's CAs and refuse the test servers'
    // certificates.
    settings.ca_file = ca.ca_cert_path().string();
  }

  // The requests the main server saw for `path`.
  std::vector<RecordedRequest> seen(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // For requests that must succeed. A failure is recorded and an empty NetOut returned, so the
  // test goes on and its later comparisons fail too.
  NetOut fetch(const std::string& method, const std::string& url, std::vector<Header> headers = {},
               std::optional<std::string> body = std::nullopt) {
    auto out = net_fetch(settings, method, url, headers, body);
    EXPECT_TRUE(out) << url << ": " << out.error();
    return out ? *out : NetOut{};
  }

  // Declared before the servers because they are built from it, and members are initialised in the
  // order of declaration.
  testsupport::TestCa ca{env.root() / "ca"};
  HttpServer server{ca};
  HttpServer other{ca};  // another origin: same host, another port
  HttpServer plain;
  NetSettings settings;
};

TEST_F(NetTest, OnlyHttpsIsReachedAndNothingIsSentOtherwise) {
  // A plain address with a live server behind it, an upper-case scheme and a foreign scheme.
  for (const std::string& url : std::vector<std::string>{plain.url("/echo"), "HTTPS://localhost/", "ftp://localhost/"}) {
    auto out = net_fetch(settings, "GET", url, {}, std::nullopt);
    EXPECT_EQ(out ? "fetched" : out.error(), kHttpsOnly) << url;
    auto saved = net_download(settings, url, "x");
    EXPECT_EQ(saved ? "saved" : saved.error(), kHttpsOnly) << url;
    // This file lies outside the read roots, so kHttpsOnly shows that the address is tested before
    // the path.
    auto put = net_put_file(settings, url, "/etc/hostname", "text/plain");
    EXPECT_EQ(put ? "put" : put.error(), kHttpsOnly) << url;
    EXPECT_EQ(os_http_status(settings, url), 0) << url;
  }
  // /echo exists on the plain server, so an empty log means that no call reached it.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(NetTest, FetchAnswersEveryStatusWithItsBody) {
  const NetOut missing = fetch("GET", server.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no such row"})");
  EXPECT_EQ(core::dump_compact(to_json(missing)), R"({"status":404,"body":"{\"error\":\"no such row\"}"})");

  // A lower-case method is sent in upper case, and a missing body arrives as an empty one.
  EXPECT_EQ(fetch("post", server.url("/echo"), {}, "payload").body, "POST [payload]");
  EXPECT_EQ(fetch("post", server.url("/echo")).body, "POST []");
  EXPECT_EQ(fetch("delete", server.url("/echo")).body, "DELETE []");
  auto refused = net_fetch(settings, "g\xc3\xa9t", server.url("/echo"), {}, std::nullopt);  // upper-cased: not a token
  EXPECT_FALSE(refused);
}

TEST_F(NetTest, FetchSendsTheCallersHeadersAndOnlyThem) {
  // Both pairs differ only in case: the second authorization must replace the first, while both
  // x-trace headers must go out.
  fetch("POST", server.url("/echo"),
        {{"Authorization", "Bearer one"}, {"x-trace", "a"}, {"authorization", "Bearer two"}, {"X-Trace", "b"}},
        "{}");
  const auto got = seen("/echo").back();
  EXPECT_EQ(got.header("Authorization"), "Bearer two");
  // Counted over the raw list, since a lookup by name would not show whether one or two arrived.
  int traces = 0;
  for (const auto& [name, value] : got.headers)
    if (name == "x-trace" || name == "X-Trace") ++traces;
  EXPECT_EQ(traces, 2);
  // These three are headers an HTTP library may add by itself; none was given, so none may arrive.
  EXPECT_EQ(got.header("Accept"), "");
  EXPECT_EQ(got.header("Content-Type"), "");
  EXPECT_EQ(got.header("Expect"), "");
  EXPECT_EQ(got.header("Accept-Encoding"), "gzip");
  // rfind from position 0 is a test for the prefix, so the version number does not matter.
  EXPECT_EQ(got.header("User-Agent").rfind("libcurl/", 0), 0u) << got.header("User-Agent");

  fetch("GET", server.url("/headers"), {{"Range", "bytes=0-1"}});
  EXPECT_EQ(seen("/headers").back().header("Accept-Encoding"), "") << "a range is never asked compressed";

  for (const std::string& name : std::vector<std::string>{"Host", "content-length", "Transfer-Encoding", "Connection"}) {
    auto out = net_fetch(settings, "GET", server.url("/headers"), {{name, "x"}}, std::nullopt);
    EXPECT_EQ(out ? "sent" : out.error(), "header not allowed: " + name);
  }
  // A line break would start a header line of its own, and a space may not stand in a header name.
  // The last value needs its explicit length, or the string would end at the NUL.
  for (const Header& bad : {Header{"X-Split", "a\r\nInjected: 1"}, Header{"Bad Name", "x"}, Header{"x", std::string("a\0b", 3)}})
    EXPECT_FALSE(net_fetch(settings, "GET", server.url("/headers"), {bad}, std::nullopt)) << bad.name;
  // The one request is the Range fetch above; none of the refused ones added to it.
  EXPECT_EQ(seen("/headers").size(), 1u) << "a refused request went out";
}

TEST_F(NetTest, FetchBodiesAreCappedByTheirDecodedSize) {
  // The limit is inclusive: 100,000 bytes arrive whole, while one byte more keeps the status and
  // loses the body.
  settings.fetch_body_limit = 100'000;
  EXPECT_EQ(fetch("GET", server.url("/bytes/100000")).body, std::string(100'000, 'z'));
  const NetOut over = fetch("GET", server.url("/bytes/100001"));
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body, "");
  // Text goes compressed when asked; the cap counts what it decodes to.
  core::HttpRequest probe{.url = server.url("/bytes/5000000?text=1"), .ca_file = settings.ca_file, .gzip = true};
  // Sent without the lowered limit, to prove that the server does compress this answer. Otherwise
  // the next check would say nothing about decoded sizes.
  auto compressed = core::http_send(probe);
  ASSERT_TRUE(compressed) << compressed.error().message;
  ASSERT_EQ(compressed->header("Content-Encoding"), "gzip");
  EXPECT_EQ(compressed->body.size(), 5'000'000u);
  // Five million equal bytes are far below the limit while compressed, so only counting the
  // decoded bytes can empty this body.
  const NetOut bomb = fetch("GET", server.url("/bytes/5000000?text=1"));
  EXPECT_EQ(bomb.status, 200);
  EXPECT_EQ(bomb.body, "");
  const NetOut small = fetch("GET", server.url("/bytes/50000?text=1"));
  EXPECT_EQ(small.body, std::string(50'000, 'z'));
}

TEST_F(NetTest, ASlowHeadFailsASlowBodyKeepsItsStatus) {
  // Far shorter than the servers' delays, so the deadline is what ends both requests.
  settings.fetch_timeout = 500ms;
  auto head = net_fetch(settings, "GET", server.url("/slow-head"), {}, std::nullopt);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("timed out"), std::string::npos) << head.error();
  // The head came in time, so the status stands, but the ten bytes already received are dropped
  // and not passed off as the body.
  const NetOut body = fetch("GET", server.url("/slow-body"));
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.body, "");

  settings.status_timeout = 500ms;
  EXPECT_EQ(os_http_status(settings, server.url("/slow-head")), 0);
  EXPECT_EQ(os_http_status(settings, server.url("/slow-body")), 200);  // the head is all it waits for
}

TEST_F(NetTest, RedirectsFollowTheirRules) {
  // Five redirects are exactly the default limit; the sixth below is one too many.
  EXPECT_EQ(fetch("GET", server.url("/hops/5")).body, "arrived");
  auto six = net_fetch(settings, "GET", server.url("/hops/6"), {}, std::nullopt);
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().find("too many redirects"), std::string::npos) << six.error();

  auto downgrade = net_fetch(settings, "GET", server.url("/plain-http"), {}, std::nullopt);
  ASSERT_FALSE(downgrade);
  EXPECT_NE(downgrade.error().find("not https"), std::string::npos) << downgrade.error();
  // The redirect was refused before its target was asked, not after an answer came back.
  EXPECT_TRUE(plain.requests().empty());

  // The switch to GET must drop the Content-Type together with the body it described; the 307
  // below keeps both.
  EXPECT_EQ(fetch("POST", server.url("/see-other"), {{"Content-Type", "application/json"}}, "{}").body, "GET []");
  EXPECT_EQ(seen("/echo").back().header("Content-Type"), "");
  EXPECT_EQ(fetch("POST", server.url("/temporary"), {{"Content-Type", "application/json"}}, "{}").body, "POST [{}]");
  EXPECT_EQ(seen("/echo").back().header("Content-Type"), "application/json");
}

TEST_F(NetTest, ARedirectToAnotherOriginCarriesNoCredentials) {
  // The relay's own headers, as the front end sends them.
  fetch("GET", server.url("/elsewhere"),
        {{"apikey", "anon-key"}, {"Authorization", "Bearer device-token"}, {"x-qv-signature", "sig"},
         {"Accept", "application/json"}, {"If-None-Match", "\"v1\""}, {"Accept-Language", "de"}});
  // Asserted, not just expected, because the next line reads the first entry.
  ASSERT_EQ(other.requests().size(), 1u);
  const auto got = other.requests()[0];
  // Neither apikey nor x-qv-signature is a standard credential header, so dropping Authorization
  // alone would not be enough. The three ordinary headers below must still pass.
  EXPECT_EQ(got.header("apikey"), "");
  EXPECT_EQ(got.header("Authorization"), "");
  EXPECT_EQ(got.header("x-qv-signature"), "");
  EXPECT_EQ(got.header("Accept"), "application/json");
  EXPECT_EQ(got.header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(got.header("Accept-Language"), "de");

  // Within the origin they stay.
  fetch("GET", server.url("/hops/1"), {{"Authorization", "Bearer device-token"}});
  EXPECT_EQ(seen("/hops/0").back().header("Authorization"), "Bearer device-token");
}

TEST_F(NetTest, AnUntrustedCertificateIsATransportFailure) {
  // This CA did not sign the server's certificate, so the handshake fails before a request can be
  // sent, as the empty log confirms.
  settings.ca_file = testsupport::TestCa(env.root() / "other-ca").ca_cert_path().string();
  auto out = net_fetch(settings, "GET", server.url("/echo"), {}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(os_http_status(settings, server.url("/echo")), 0);
}

TEST_F(NetTest, DownloadsLandInTheFilesFolder) {
  const fs::path files = fs::path(files_dir());
  auto first = net_download(settings, server.url("/bytes/1000"), "report.pdf");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, (files / "report.pdf").string());
  EXPECT_EQ(first->size, 1000u);
  EXPECT_EQ(testsupport::slurp(files / "report.pdf"), std::string(1000, 'z'));
  // The same name again: the second file gets a prefix on disk and the first stays, while the
  // reported name remains the one asked for.
  auto second = net_download(settings, server.url("/bytes/10"), "report.pdf");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->path, first->path);
  EXPECT_EQ(second->name, "report.pdf");
  EXPECT_TRUE(fs::path(second->path).filename().string().ends_with("-report.pdf"));

  auto forbidden = net_download(settings, server.url("/forbidden"), "x");
  EXPECT_EQ(forbidden ? "saved" : forbidden.error(), server.url("/forbidden") + ": status code 403");
  // The message leads with the address that answered and adds the one first asked for.
  auto redirected = net_download(settings, server.url("/to-forbidden"), "x");
  EXPECT_EQ(redirected ? "saved" : redirected.error(),
            server.url("/forbidden") + ": status code 403 (redirected from " + server.url("/to-forbidden") + ")");

  // 70 MiB is over the default limit, which this test leaves unchanged.
  auto huge = net_download(settings, server.url("/bytes/" + std::to_string(70 * 1024 * 1024)), "huge.bin");
  EXPECT_EQ(huge ? "saved" : huge.error(), kTooLargeToSave);
  // Counts everything in the folder: just the two reports, so the three failed downloads left
  // neither a result nor a partial file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(files)) ++entries;
  EXPECT_EQ(entries, 2u) << "a refused download left something behind";
}

TEST_F(NetTest, UploadsStreamAReadableFileAndAnswerTheStatus) {
  // Random bytes, so that a lost, repeated or shifted block would show in the comparison.
  const std::string bytes = core::random_bytes(300'000);
  fs::create_directories(env.home() / "Documents");
  // Only the folder is resolved, because canonical needs an existing path and the photo is not
  // written yet.
  const fs::path file = fs::canonical(env.home() / "Documents") / "photo.jpg";
  testsupport::spill(file, bytes);
  ::setenv("HOME", fs::canonical(env.home()).c_str(), 1);

  EXPECT_EQ(net_put_file(settings, server.url("/upload"), file.string(), "image/jpeg"), 409);
  const auto got = seen("/upload").back();
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(got.header("x-upsert"), "true");

  // A temporary redirect sends the body again, from the start.
  EXPECT_EQ(net_put_file(settings, server.url("/temporary"), file.string(), "image/jpeg"), 200);
  EXPECT_EQ(seen("/echo").back().body, bytes);

  auto outside = net_put_file(settings, server.url("/upload"), "/etc/hostname", "text/plain");
  EXPECT_EQ(outside ? "put" : outside.error(), kPathNotAllowed);
  auto missing = net_put_file(settings, server.url("/upload"), (env.home() / "Documents/none").string(), "text/plain");
  EXPECT_EQ(missing ? "put" : missing.error(), "No such file or directory (os error 2)");
  // Just the first upload arrived here; the refused path and the missing file failed before a
  // request was made.
  EXPECT_EQ(seen("/upload").size(), 1u);
}

TEST_F(NetTest, StatusOfAnAddress) {
  EXPECT_EQ(os_http_status(settings, server.url("/missing")), 404);
  EXPECT_EQ(os_http_status(settings, server.url("/hops/2")), 200);
  // Nothing is expected to listen on this port, so the failed connection has to come back as 0.
  EXPECT_EQ(os_http_status(settings, "https://127.0.0.1:1/"), 0);
}

}  // namespace
}  // namespace os
