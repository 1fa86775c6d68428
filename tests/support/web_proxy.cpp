/*
 * Runs an HTTP proxy on a loopback port that maps host names to local ports through a fixed table
 * and answers 403 for hosts not in it. One thread accepts connections and starts another for each
 * client, which reads the request head, looks up the route, connects to the local port and relays
 * bytes. CONNECT opens a plain tunnel; other requests have their heads rewritten so that the
 * connection closes after one exchange. All threads watch the stopping flag between polls, and the
 * destructor sets it and joins them before the shared State goes away.
 */
#include "tests/support/web_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/text.h"
#include "core/unique_fd.h"

namespace testsupport {

namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr int kPollMs = 100;

using core::ascii_lower;

// The head's lines without the connection headers, closed by "Connection: close".
std::string closing_head(std::string_view first_line, std::string_view head) {
  std::string out(first_line);
  out += "\r\n";
  // Skips the old first line. This relies on a complete head ending in a blank line, as read_head
  // returns it; without one, the searches here would find nothing.
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    const std::string name = ascii_lower(line.substr(0, line.find(':')));
    if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
    out.append(line);
    out += "\r\n";
  }
  // The proxy does not parse body lengths, so the end of the connection has to mark the end of the
  // answer.
  out += "Connection: close\r\n\r\n";
  return out;
}

core::UniqueFd connect_local(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty descriptor tells the caller that connecting failed.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

}  // namespace

struct WebProxy::State {
  std::map<std::string, int> routes;
  core::UniqueFd listener;
  int port = -1;
  std::atomic<bool> stopping{false};
  // Guards requested and threads; routes is filled before the first thread starts and only read
  // afterwards.
  mutable std::mutex mutex;  // a leaf
  std::vector<std::string> requested;
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Reads until the end of a message head; what came after it stays in `rest`. Gives up when
  // the proxy stops.
  std::optional<std::string> read_head(int fd, std::string& rest) {
    std::string data;
    char buffer[8192];
    while (data.find("\r\n\r\n") == std::string::npos) {
      // Checked before each read, so data can reach 65536 + 8192 bytes before an unfinished head
      // is given up.
      if (data.size() > kHeadLimit || stopping) return std::nullopt;
      pollfd ready{fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, kPollMs);
      if (polled < 0 && errno != EINTR) return std::nullopt;
      // A timeout or an interrupted poll goes round again, which is where stopping gets noticed.
      if (polled <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    // The 4 keeps the blank line in the head: "GET / HTTP/1.1\r\n\r\nabc" leaves "abc" in rest.
    const std::size_t end = data.find("\r\n\r\n") + 4;
    rest = data.substr(end);
    return data.substr(0, end);
  }

  // Copies bytes both ways until either side ends or the proxy stops.
  void relay(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopping) {
      const int ready = ::poll(fds, 2, kPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read as well, so that read reports the end; skipping them would
        // make poll return at once forever.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (core::write_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n))) != 0) return;
      }
    }
  }

  std::optional<int> route(const std::string& host, const std::string& port) {
    std::lock_guard lock(mutex);
    // Recorded before the lookup and spelled as the client sent it, so refused hosts are listed
    // too. The port is only recorded; routing goes by host alone.
    requested.push_back(host + ":" + port);
    auto it = routes.find(ascii_lower(host));
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }

  // Handles one client connection on its own thread. It owns the descriptor, so each return closes
  // the connection, with or without an answer.
  void serve(core::UniqueFd client) {
    std::string rest;
    auto head = read_head(client.get(), rest);
    if (!head) return;
    const std::string_view first = std::string_view(*head).substr(0, head->find("\r\n"));
    const std::size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string_view::npos || s2 <= s1) return;
    const std::string method(first.substr(0, s1));
    const std::string target(first.substr(s1 + 1, s2 - s1 - 1));
    const std::string version(first.substr(s2 + 1));
    auto refuse = [&] {
      (void)core::write_all(client.get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };

    if (method == "CONNECT") {
      // The last colon is the one before the port, even for a target such as "[::1]:443".
      const std::size_t colon = target.rfind(':');
      if (colon == std::string::npos) return refuse();
      auto port_of = route(target.substr(0, colon), target.substr(colon + 1));
      if (!port_of) return refuse();
      core::UniqueFd upstream = connect_local(*port_of);
      if (!upstream) return refuse();
      if (core::write_all(client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n") != 0) return;
      // The client may have sent tunnel bytes right behind its head; read_head already took them
      // from the socket, so relay would not see them.
      if (!rest.empty() && core::write_all(upstream.get(), rest) != 0) return;
      return relay(client.get(), upstream.get());
    }

    // "http://host[:port]/path?query"
    if (!target.starts_with("http://")) return refuse();
    const std::size_t host_start = 7;
    const std::size_t path_start = target.find('/', host_start);
    const std::string authority = target.substr(host_start, path_start - host_start);
    const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
    const std::size_t colon = authority.rfind(':');
    const std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    auto port_of = route(host, colon == std::string::npos ? "80" : authority.substr(colon + 1));
    if (!port_of) return refuse();
    core::UniqueFd upstream = connect_local(*port_of);
    if (!upstream) return refuse();
    // The local server gets just the path in its request line, as if it had been contacted
    // directly.
    if (core::write_all(upstream.get(), closing_head(method + " " + path + " " + version, *head)) != 0) return;
    if (!rest.empty() && core::write_all(upstream.get(), rest) != 0) return;
    std::string body;
    // The answer's head is read in full too, so that its connection headers can be replaced before
    // the client sees them.
    auto answer = read_head(upstream.get(), body);
    if (!answer) return;
    const std::string status_line = answer->substr(0, answer->find("\r\n"));
    if (core::write_all(client.get(), closing_head(status_line, *answer)) != 0) return;
    if (!body.empty() && core::write_all(client.get(), body) != 0) return;
    // Carries what is left of both bodies, until one side closes.
    relay(client.get(), upstream.get());
  }

  void accept_loop() {
    while (!stopping) {
      pollfd fd{listener.get(), POLLIN, 0};
      if (::poll(&fd, 1, kPollMs) <= 0) continue;
      core::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::lock_guard lock(mutex);
      // The bare this stays valid because the destructor joins these threads before it releases
      // State. Finished threads stay in the list until then.
      threads.emplace_back([this, c = std::make_shared<core::UniqueFd>(std::move(client))]() mutable {
        serve(std::move(*c));
      });
    }
  }
};

WebProxy::WebProxy(std::map<std::string, int> routes) : state_(std::make_shared<State>()) {
  // Keys are lower-cased to match route, which lower-cases the host it looks up.
  for (const auto& [host, port] : routes) state_->routes[ascii_lower(host)] = port;
  state_->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port was left at zero, so the kernel picks a free port and getsockname writes it back into
  // address.
  if (!state_->listener || ::bind(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener.get(), 64) != 0 ||
      ::getsockname(state_->listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("WebProxy: cannot listen on 127.0.0.1");
  state_->port = ntohs(address.sin_port);
  // Started last, since the loop uses the listener and routes at once; a throw above leaves no
  // thread to join.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

WebProxy::~WebProxy() {
  state_->stopping = true;
  // Once the acceptor is joined nothing can add to threads, so the list taken below is complete.
  state_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // Joining happens outside the lock because a serving thread may still need the mutex in route;
    // holding it would deadlock.
    threads.swap(state_->threads);
  }
  // Each ends within a poll period of the stop.
  for (auto& t : threads) t.join();
}

int WebProxy::port() const { return state_->port; }

std::string WebProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> WebProxy::requested() const {
  // Returns a copy made under the lock, as serving threads may be adding entries meanwhile.
  std::lock_guard lock(state_->mutex);
  return state_->requested;
}

}  // namespace testsupport
