/*
 * Opens a TLS connection to a mail server and runs IMAP commands over it one at a time.
 * connect_tls resolves, connects, sets time-outs, completes the verified handshake and consumes
 * the greeting, and only then hands out a connection. Each command goes through run, which sends a
 * tagged line with write_all and collects responses until the one with its tag arrives. Those come
 * from read_response, which takes single bytes from next_byte's shared buffer, so bytes received
 * past one response wait there for the next. login, select and fetch then interpret the collected
 * answer.
 */
#include "email_imap/imap_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "core/process.h"
#include "email_imap/settings.h"

namespace email_imap {
namespace {

// The connect time-out applies to each address separately, so this cap keeps a host with many
// unreachable addresses from multiplying the wait without limit.
constexpr int kMaxAddresses = 4;

// The explicit length 3 matters: built from the bare literal, the view would end at the NUL and
// never search for it.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Connects within `timeout`; the socket is left blocking. -1 on failure.
int connect_with_timeout(const addrinfo& ai, std::chrono::milliseconds timeout) {
  // Non-blocking mode makes connect return at once with EINPROGRESS, so that poll can bound the
  // wait.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return -1;
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A signal can interrupt poll without saying anything about the connection, so the wait is
    // simply repeated.
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    // A socket also becomes writable when the connection attempt failed, so SO_ERROR decides the
    // outcome. On a time-out poll returns 0, which would look like success below; requiring
    // exactly 1 turns it into -1.
    int err = 0;
    socklen_t len = sizeof err;
    if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      rc = 0;
    else
      rc = -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // Back to blocking mode, because the TLS calls later rely on blocking reads and writes that the
  // socket time-outs limit.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // Splits milliseconds into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  // The kernel reads an all-zero timeval as no time-out, so the value must be at least 1 ms.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool is_ip_literal(const std::string& host) {
  // Sized for an IPv6 address, which also holds the shorter IPv4 result; only the return codes are
  // used.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A "{123}" at the end of a line segment: the size of the literal that follows.
std::optional<std::size_t> literal_size(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // For "{123}" open is 0 and the size 5, so 5 - 0 - 2 = 3 digits are taken. The final '}' lies
  // after open, so the subtraction cannot wrap.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  // Nineteen digits always fit in 64 bits; from_chars still reports overflow where size_t is
  // narrower.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

core::Result<std::string> imap_quote(std::string_view text) {
  // A quoted string has no escape for these bytes, and a line break would end the command early,
  // so the text is refused rather than altered.
  if (has_line_break_or_nul(text)) return core::fail("line break or NUL in a command argument");
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

core::Result<std::unique_ptr<ImapConnection>> connect_tls(std::string_view host_view) {
  // Writing to a socket the server has closed raises SIGPIPE, whose default action ends the
  // process; ignored, it becomes an ordinary write error.
  core::ignore_sigpipe();
  auto cfg = settings();
  std::string host(host_view);
  std::string port = std::to_string(cfg->imap_port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return core::fail(kResolveFailed);
  int fd = -1;
  int tried = 0;
  for (addrinfo* ai = list; ai && tried < kMaxAddresses && fd < 0; ai = ai->ai_next, ++tried)
    fd = connect_with_timeout(*ai, cfg->imap_timeout);
  ::freeaddrinfo(list);
  if (fd < 0) return core::fail(kConnectFailed);

  // Must come before the handshake, since SSL_connect already reads and writes on this blocking
  // socket.
  if (!set_timeouts(fd, cfg->imap_timeout)) {
    ::close(fd);
    return core::fail(kTimeoutSetupFailed);
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  if (ok) {
    // Makes the handshake itself fail on an unverifiable chain; an OpenSSL client does not do so
    // by default.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A configured CA file replaces the system store for this connection; it is not added to it.
    ok = cfg->ca_file ? SSL_CTX_load_verify_locations(ctx, cfg->ca_file->c_str(), nullptr) == 1
                      : SSL_CTX_set_default_verify_paths(ctx) == 1;
  }
  SSL* ssl = ok ? SSL_new(ctx) : nullptr;
  if (ssl) {
    // An IP address is compared with the certificate's IP entries, not its DNS names, and gets no
    // SNI, which carries host names only.
    if (is_ip_literal(host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    ok = ok && SSL_set_fd(ssl, fd) == 1;
  }
  // Both are tested because a failed SSL_new leaves ok true. Nothing owns the three handles yet,
  // so they are released by hand.
  if (!ssl || !ok) {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ERR_clear_error();
    ::close(fd);
    return core::fail(kTlsInitFailed);
  }
  // From here the connection owns the socket, context and session, and the early returns below
  // release them through its destructor.
  std::unique_ptr<ImapConnection> conn(new ImapConnection(fd, ctx, ssl));
  if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
    ERR_clear_error();
    return core::fail(kTlsFailed);
  }
  // The greeting has to be consumed here, or the first command would collect it as one of its own
  // responses.
  if (!conn->read_response()) return core::fail(kNoGreeting);
  return conn;
}

ImapConnection::~ImapConnection() {
  if (ssl_) {
    // The session goes first because the close_notify still needs the socket, and SSL_free leaves
    // a descriptor given by SSL_set_fd open.
    SSL_shutdown(ssl_);  // one close_notify; no wait for the server's
    SSL_free(ssl_);
  }
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ERR_clear_error();
}

core::Result<char> ImapConnection::next_byte() {
  if (begin_ == end_) {
    // Refills only when every buffered byte has been handed out, so nothing unread is overwritten.
    int n = SSL_read(ssl_, buffer_, static_cast<int>(sizeof buffer_));
    if (n <= 0) {
      ERR_clear_error();
      return core::fail("connection closed or timed out");
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  return buffer_[begin_++];
}

core::Result<std::string> ImapConnection::read_response() {
  std::string out;
  std::size_t segment_start = 0;
  for (;;) {
    char c = TRY(next_byte());
    if (c == '\n') {
      // The CR must belong to the current segment: after a literal, a CR that was the literal's
      // last byte does not count.
      if (out.size() <= segment_start || out.back() != '\r') return core::fail("bare line feed");
      out.pop_back();
      auto literal = literal_size(std::string_view(out).substr(segment_start));
      if (!literal) return out;
      // The subtraction cannot wrap, because the check at the end of the loop has already failed
      // any text longer than kMaxResponse.
      if (*literal > kMaxLiteral || *literal > kMaxResponse - out.size()) return core::fail("literal too large");
      // Puts back the CRLF after "{n}", which the parser expects in front of the literal's bytes.
      // They are then copied by count, so line breaks inside them end nothing.
      out += "\r\n";
      for (std::size_t i = 0; i < *literal; ++i) out += TRY(next_byte());
      segment_start = out.size();
      continue;
    }
    out += c;
    if (out.size() - segment_start > kMaxLineSegment || out.size() > kMaxResponse)
      return core::fail("response line too long");
  }
}

core::Status ImapConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // SSL_write takes an int length; pieces of at most kIoBuffer bytes keep the cast in range.
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), kIoBuffer)));
    if (n <= 0) {
      ERR_clear_error();
      return core::fail("write failed or timed out");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<ImapConnection::Answer> ImapConnection::run(std::string_view command) {
  if (has_line_break_or_nul(command)) return core::fail("line break or NUL in a command");
  // The first command is tagged A1, the next A2, so an answer can be matched to its command.
  std::string tag = "A" + std::to_string(++tag_);
  std::string line = tag;
  line += ' ';
  line += command;
  line += "\r\n";
  TRY(write_all(line));
  Answer answer;
  std::size_t total = 0;
  for (;;) {
    std::string raw = TRY(read_response());
    total += raw.size();
    // Checked before parsing, so excess data costs no further work. Once 10000 untagged responses
    // are held, the next response fails even if it is the tagged one.
    if (total > kMaxCommandBytes || answer.untagged.size() >= kMaxCommandResponses)
      return core::fail("too much response data");
    Response r = TRY(parse_response(raw));
    // Commands are sent whole, with no literals, so the server has nothing to ask for.
    if (r.kind == Response::Kind::continuation) return core::fail("unexpected continuation request");
    if (r.kind == Response::Kind::tagged) {
      if (r.tag != tag) return core::fail("answer to another command");
      answer.tagged = std::move(r);
      return answer;
    }
    answer.untagged.push_back(std::move(r));
  }
}

core::Status ImapConnection::login(std::string_view user, std::string_view password) {
  std::string command = "LOGIN " + TRY(imap_quote(user)) + " " + TRY(imap_quote(password));
  Answer a = TRY(run(command));
  if (a.tagged.keyword != "OK") return core::fail("LOGIN refused");
  return {};
}

core::Result<std::uint32_t> ImapConnection::select(std::string_view mailbox) {
  std::string command = "SELECT " + TRY(imap_quote(mailbox));
  Answer a = TRY(run(command));
  if (a.tagged.keyword != "OK") return core::fail("SELECT refused");
  // The last EXISTS wins if several arrive, and without one the mailbox counts as empty.
  std::uint32_t exists = 0;
  for (const Response& r : a.untagged)
    if (r.keyword == "EXISTS" && r.number) exists = *r.number;
  return exists;
}

core::Result<std::vector<FetchRecord>> ImapConnection::fetch(std::string_view sequence_set, std::string_view items) {
  // Both arguments go out unquoted, so the caller must supply valid IMAP syntax; run refuses only
  // line breaks and NUL.
  std::string command = "FETCH ";
  command += sequence_set;
  command += ' ';
  command += items;
  Answer a = TRY(run(command));
  if (a.tagged.keyword != "OK") return core::fail("FETCH refused");
  std::vector<FetchRecord> records;
  // Untagged responses of other kinds may arrive in between and are passed over, but one malformed
  // FETCH record fails the whole call.
  for (const Response& r : a.untagged)
    if (r.keyword == "FETCH" && r.fetch) records.push_back(TRY(fetch_record(*r.fetch)));
  return records;
}

void ImapConnection::logout() { (void)run("LOGOUT"); }

}  // namespace email_imap
