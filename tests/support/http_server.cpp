#include "tests/support/http_server.h"

#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include "tests/support/test_ca.h"

namespace testsupport {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) { start(); }

HttpServer::HttpServer(int port, std::size_t threads) : server_(std::make_unique<httplib::Server>()) {
  start(port, threads);
}

HttpServer::HttpServer(const TestCa& ca)
    : https_(true),
      server_(std::make_unique<httplib::SSLServer>(ca.cert_path().c_str(),
                                                   ca.key_path().c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("HttpServer: TLS set-up failed");
  start();
}

void HttpServer::start(int port, std::size_t threads) {
  if (threads > 0) server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Idle connections of a client that has gone are let go soon, so destruction is quick.
  server_->set_keep_alive_timeout(1);
  // Small answers go out at once rather than waiting on the client's delayed ACK (about 40 ms).
  server_->set_tcp_nodelay(true);
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest record{req.method, req.path, req.target, req.headers, req.body};
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(record));
  });
  // The library listens with a backlog of 5, so a burst of clients (a load test's calls) saw
  // dropped connection attempts, retried only after a second or more. The socket is kept here
  // and listened on again with a real backlog once bound.
  socket_t listening = -1;
  server_->set_socket_options([&listening](socket_t sock) {
    listening = sock;
    // Without SO_REUSEPORT (the library's default sets it): a fixed port is ours alone, where a
    // second server, of a test run elsewhere at the same time, would share its connections.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port > 0) {
    // Another run's server on a fixed port is waited out for a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool bound = false;
    while (!(bound = server_->bind_to_port("127.0.0.1", port)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port_ = bound ? port : -1;
  } else
    port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpServer: cannot bind to 127.0.0.1" + (port > 0 ? ":" + std::to_string(port) : ""));
  // The options above hold a reference to `listening`; none is made again, but leave none behind.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (::listen(listening, SOMAXCONN) != 0) throw std::runtime_error("HttpServer: cannot widen the listen backlog");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already accepts connections; wait for the accept loop too, since stop() does
  // nothing before it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) {
    server_->stop();
    thread_.join();
    throw std::runtime_error("HttpServer: the server did not start");
  }
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string HttpServer::url(std::string_view path) const {
  std::string out = (https_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void HttpServer::wait_for_stop(std::chrono::milliseconds at_most) const {
  std::unique_lock lock(mutex_);
  stopping_cv_.wait_for(lock, at_most, [this] { return stopping_; });
}

}  // namespace testsupport
