#pragma once
// A real HTTP or HTTPS server on the loopback interface for tests, on cpp-httplib.
// Listens on 127.0.0.1 at a free port from construction until destruction, serving on a
// background thread. Register handlers with raw() before the first request.
//
//   HttpServer server;
//   server.raw().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hi", "text/plain");
//   });
//   auto reply = core::http_send({.url = server.url("/hello")});

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class TestCa;

// A request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  httplib::Headers headers;  // names compare case-insensitively
  std::string body;

  std::string header(const std::string& name) const;  // "" when absent
};

class HttpServer {
 public:
  HttpServer();                           // plain HTTP
  // Plain HTTP on this port (a peer's fixed one; 0 for a free one). While another process holds
  // it, waits up to a minute, then throws. `threads` requests are served at once (0: the
  // library's default, one fewer than the hardware threads).
  explicit HttpServer(int port, std::size_t threads = 0);
  explicit HttpServer(const TestCa& ca);  // HTTPS with the CA's "localhost" certificate
  // Wakes every handler inside wait_for_stop(), stops the server and joins its thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/path", or "https://localhost:PORT/path" (the certificate's name).
  // A path without a leading "/" gets one.
  std::string url(std::string_view path) const;

  // For registering handlers. Leave set_post_routing_handler alone: the log uses it.
  httplib::Server& raw() { return *server_; }

  // Every request answered so far (logged just before its response is written), oldest first.
  std::vector<RecordedRequest> requests() const;

  // For a handler that should never answer: blocks until the server is being destroyed or
  // `at_most` has passed.
  void wait_for_stop(std::chrono::milliseconds at_most = std::chrono::seconds(30)) const;

 private:
  void start(int port = 0, std::size_t threads = 0);

  bool https_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> log_;
};

}  // namespace testsupport
