#pragma once
// A small IMAP4rev1 client over implicit TLS: greeting, LOGIN, SELECT, one FETCH, LOGOUT.
//  - TLS 1.2 or later, the peer's chain verified against the system CAs (or the settings' CA
//    file) and its certificate checked for the host name, or the IP address when the host is
//    one. The read and write time-outs of the settings hold for every step.
//  - Everything the server sizes is capped: a line segment, a literal, a response and all
//    responses to one command, so a hostile server cannot exhaust memory.
//  - No command line is ever sent with CR, LF or NUL in an argument.
// Not thread-safe; one connection per task.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "email_imap/imap_response.h"


namespace email_imap {

inline constexpr const char* kResolveFailed = "Could not resolve the IMAP host. Check the host and retry.";
inline constexpr const char* kConnectFailed =
    "Could not connect to the IMAP host on TLS port 993. Check the host and network, then retry.";
inline constexpr const char* kTimeoutSetupFailed = "Could not configure the mail connection timeout";
inline constexpr const char* kTlsInitFailed = "Could not initialize secure mail connection";
inline constexpr const char* kTlsFailed =
    "The IMAP TLS connection failed. Check the host, certificate and network, then retry.";
inline constexpr const char* kNoGreeting = "The IMAP server did not respond. Check the host and retry.";

inline constexpr std::size_t kIoBuffer = 8192;
inline constexpr std::size_t kMaxLineSegment = 64 * 1024;
inline constexpr std::size_t kMaxLiteral = 1024 * 1024;
inline constexpr std::size_t kMaxResponse = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxCommandBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxCommandResponses = 10000;

// A quoted string for a command argument; fails on CR, LF or NUL.
core::Result<std::string> imap_quote(std::string_view text);

class ImapConnection {
 public:
  ~ImapConnection();
  ImapConnection(const ImapConnection&) = delete;
  ImapConnection& operator=(const ImapConnection&) = delete;

  // Errors of these are the client's own short descriptions; callers word their own texts.
  core::Status login(std::string_view user, std::string_view password);
  // The EXISTS count of the mailbox.
  core::Result<std::uint32_t> select(std::string_view mailbox);
  // The FETCH responses in the order the server sent them.
  core::Result<std::vector<FetchRecord>> fetch(std::string_view sequence_set, std::string_view items);
  // Sends LOGOUT and reads up to its tagged answer; the outcome does not matter to callers.
  void logout();

  // Reads one complete response (a line and its literals, without the last CRLF).
  core::Result<std::string> read_response();

 private:
  friend core::Result<std::unique_ptr<ImapConnection>> connect_tls(std::string_view host);
  ImapConnection(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}

  struct Answer {
    Response tagged;
    std::vector<Response> untagged;
  };
  core::Result<Answer> run(std::string_view command);
  core::Status write_all(std::string_view bytes);
  core::Result<char> next_byte();

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  unsigned tag_ = 0;
  char buffer_[kIoBuffer];
  std::size_t begin_ = 0, end_ = 0;
};

// Connects to the host on the settings' IMAP port and reads the greeting; the texts above.
core::Result<std::unique_ptr<ImapConnection>> connect_tls(std::string_view host);

}  // namespace email_imap
