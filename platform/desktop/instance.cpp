/*
 * Keeps one running instance per user by means of a Unix socket. `claim_instance` first tries to
 * hand its links to a listener; when nobody answers, it binds the socket itself and returns an
 * InstanceServer. The server's one thread polls the listener and a wake pipe and serves clients
 * one after another, so a server does not run its link handler twice at once. A client counts its
 * links as delivered only after it has read "ok".
 */
#include "platform/desktop/instance.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "core/json.h"
#include "core/unique_fd.h"

namespace platform::desktop {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kIoTimeoutMs = 5000;

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

using Fd = core::UniqueFd;

// The path must fit with its closing NUL: sun_path has 108 bytes on Linux, so 107 characters pass
// and 108 fail. An empty path gets the same error.
core::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(addr.sun_path))
    return core::fail(fmt::format("instance socket path too long: {}", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// 5000 ms becomes 5 s and 0 us. The limit holds for each send or recv call, not for the whole
// exchange.
void set_timeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// send may take just part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return; a SIGPIPE would by default end the process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line feed; nullopt on error, time-out or an oversized message.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out.empty() ? std::nullopt : std::optional(out);
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

}  // namespace

core::Result<std::filesystem::path> instance_socket_path(std::string_view identifier,
                                                         const std::filesystem::path& fallback_dir) {
  std::filesystem::path path;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/')
    path = std::filesystem::path(runtime) / fmt::format("{}.instance", identifier);
  else
    path = fallback_dir / "instance.sock";
  // Called for its length check alone; the address is built again where the path is used.
  TRY(address_of(path));
  return path;
}

// Holds everything the thread works with. It lives on the heap behind a unique_ptr, so the raw
// pointer the thread keeps stays valid when ownership moves into the InstanceServer.
struct InstanceServer::Inner {
  std::filesystem::path path;
  Fd listener;
  Fd wake_read, wake_write;
  LinksHandler on_links;
  std::thread thread;

  void serve(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      std::fprintf(stderr, "instance: refused a hand-over from another user\n");
      return;
    }
    set_timeouts(fd);
    auto line = read_line(fd);
    if (!line) return;
    auto parsed = core::parse_strict(*line);
    if (!parsed || !parsed->is_array()) return;
    std::vector<std::string> links;
    // One item that is no text rejects the whole array, so the handler does not get part of a
    // message.
    for (const auto& item : *parsed) {
      if (!item.is_string()) return;
      links.push_back(item.get<std::string>());
    }
    try {
      on_links(std::move(links));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "instance: the link handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "instance: the link handler failed\n");
    }
    // Sent even after the handler threw: it says that the handler was called, not that it
    // succeeded. The other launch waits in recv meanwhile, so a handler that runs longer than 5
    // seconds makes that launch report a failure.
    write_all(fd, "ok\n");
  }

  void loop() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      serve(client.get());
    }
  }
};

InstanceServer::InstanceServer(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

// Wakes the poll and joins before the members go away, since the thread uses them. A client being
// served is finished first. The error_code overload keeps a failed remove from throwing out of the
// destructor.
InstanceServer::~InstanceServer() {
  if (inner_->wake_write.get() >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(inner_->wake_write.get(), &c, 1);
  }
  if (inner_->thread.joinable()) inner_->thread.join();
  std::error_code ec;
  std::filesystem::remove(inner_->path, ec);
}

core::Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const std::filesystem::path& path,
                                                                     LinksHandler on_links) {
  sockaddr_un addr = TRY(address_of(path));
  std::error_code ec;
  if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    ::chmod(path.parent_path().c_str(), 0700);
  }
  auto inner = std::make_unique<Inner>();
  inner->path = path;
  inner->on_links = std::move(on_links);
  inner->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (inner->listener.get() < 0) return core::fail(errno_text("socket"));

  // Only a socket nobody answers on is stale; hand_over has found that out before.
  auto bind_once = [&] {
    // Created 0600 from the start: no moment where another user could connect.
    mode_t old = ::umask(0177);
    // bind creates the file under the umask: 0777 & ~0177 = 0600. The umask belongs to the whole
    // process, so it is put back right after.
    int rc = ::bind(inner->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    return rc;
  };
  if (bind_once() != 0) {
    if (errno != EADDRINUSE) return core::fail(errno_text("bind"));
    struct stat st{};
    // lstat does not follow a symbolic link, so a link or a plain file at this path is reported
    // and left in place.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return core::fail(fmt::format("{} exists and is no socket", path.string()));
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
      return core::fail("another instance is listening");
    ::unlink(path.c_str());
    if (bind_once() != 0) return core::fail(errno_text("bind"));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(inner->listener.get(), 8) != 0) return core::fail(errno_text("listen"));

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return core::fail(errno_text("pipe"));
  inner->wake_read = Fd(pipefd[0]);
  inner->wake_write = Fd(pipefd[1]);
  Inner* raw = inner.get();
  // Started once the fields that `loop` and `serve` read are set.
  inner->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(inner)));
}

core::Result<HandOver> hand_over(const std::filesystem::path& path, const std::vector<std::string>& links) {
  sockaddr_un addr = TRY(address_of(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return core::fail(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // No file, or a socket file nobody listens on: both mean that this launch is the first. Other
    // errors, such as a denied permission, are failures and do not lead to a takeover.
    if (errno == ENOENT || errno == ECONNREFUSED) return HandOver::no_instance;
    return core::fail(errno_text("connect"));
  }
  set_timeouts(fd.get());
  // JSON writes a line feed inside a text as an escape, so the raw one added here can mark the end
  // of the message.
  std::string message = core::dump_compact(core::Json(links)) + "\n";
  if (message.size() > kMaxMessage) return core::fail("too many links to hand over");
  if (!write_all(fd.get(), message)) return core::fail(errno_text("sending the links"));
  auto answer = read_line(fd.get());
  if (!answer || *answer != "ok") return core::fail("the running instance did not take the links");
  return HandOver::delivered;
}

core::Result<Claim> claim_instance(const std::filesystem::path& path, const std::vector<std::string>& links,
                                   LinksHandler on_links) {
  // Two launches at once: the one that loses the bind finds the other listening next time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    HandOver outcome = TRY(hand_over(path, links));
    if (outcome == HandOver::delivered) return Claim{};
    // `on_links` is copied, not moved, because a later attempt needs it again.
    auto server = InstanceServer::listen(path, on_links);
    if (server) return Claim{std::move(*server)};
    // Must match the text `listen` returns word for word: it marks the lost race and leads to
    // another attempt, while other errors end the loop.
    if (server.error() != "another instance is listening") return core::fail(server.error());
  }
  return core::fail("could not reach or become the running instance");
}

}  // namespace platform::desktop
