/*
 * Gives tests real and scripted mail servers that live exactly as long as a C++ object. Each
 * server class owns a scratch folder with a test CA inside it, and its constructor returns once
 * clients can connect, so a test needs only port() and ca_file() to reach it. The two daemons take
 * a number from free_port, are polled with wait_until and are stopped through their pid files.
 * ScriptedImap instead keeps its own listener and answers from a thread, which its destructor
 * joins.
 */
#pragma once
// Loopback servers for the module's tests (included by *_test.cpp only): a private dovecot,
// an aiosmtpd, and a scripted IMAP server over TLS for what real servers will not do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "tests/support/test_ca.h"

namespace email_imap::testing {

namespace fs = std::filesystem;

// Binding with port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed before returning so that the server started next can bind the same number.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// A completed TCP connect is the whole test: it shows that something listens, without any TLS
// handshake or greeting.
inline bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls every 20 ms and throws with `what` as its text after 15 seconds. The deadline is checked
// between calls only, so `ready` itself must not block.
inline void wait_until(const std::function<bool()>& ready, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// A file that does not exist reads as an empty string; stop_pid_file and auth_log rely on that.
inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Stops a daemon by the pid in its pid file and waits for it to go.
inline void stop_pid_file(const fs::path& pid_file) {
  std::string text = read_file(pid_file);
  if (text.empty()) return;
  pid_t pid = static_cast<pid_t>(std::stol(text));
  // kill treats 0 and negative numbers as process groups and 1 is init, so only a pid above 1 may
  // be signalled.
  if (pid <= 1 || ::kill(pid, SIGTERM) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 delivers nothing and only asks whether the process still exists. The daemon has
  // detached from the test, so there is no child to wait for; after 10 seconds the wait ends
  // quietly.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A world-traversable scratch folder (the servers drop privileges), removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvekos-mail-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    // It creates the folder for its owner alone, which is why the permissions are widened below.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    fs::permissions(path_, fs::perms(0755));
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// dovecot with implicit TLS on a free loopback port, its own config, base_dir and users.
class Dovecot {
 public:
  struct Message {
    std::string from, subject;
    long arrived;  // Unix seconds, the message file's time (INTERNALDATE)
    bool seen = false;
  };

  // One user `user` with password `password`, whose INBOX holds `messages` (oldest first).
  Dovecot(const std::string& user, const std::string& password, const std::vector<Message>& messages)
      : ca_(dir_.path() / "ca"), port_(free_port()) {
    const fs::path& d = dir_.path();
    fs::permissions(d / "ca", fs::perms(0755));
    write_file(d / "users", user + ":{PLAIN}" + password + "\n");
    // Must agree with "/%n" in the config, the part of the user name before the @. For "ann@test"
    // both lead to mail/ann; a name without @ is used whole.
    std::string local = user.substr(0, user.find('@'));
    maildir_ = d / "mail" / local / "Maildir";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir_ / sub);
    int n = 0;
    for (const auto& m : messages) {
      ++n;
      // The counter makes names unique and ascending in list order: the first message is
      // 1700000001.M1P1.test, the second 1700000002.M2P1.test.
      std::string name = std::to_string(1700000000 + n) + ".M" + std::to_string(n) + "P1.test";
      // Maildir keeps flags in the file name: ":2,S" in cur marks a message as seen, while a file
      // in new is one no client has looked at yet.
      fs::path file = m.seen ? maildir_ / "cur" / (name + ":2,S") : maildir_ / "new" / name;
      write_file(file, "From: " + m.from + "\r\nSubject: " + m.subject + "\r\nTo: " + user +
                           "\r\nMessage-ID: <m" + std::to_string(n) + "@test>\r\n\r\nBody " + std::to_string(n) +
                           "\r\n");
      // Set after the file is written, since writing would move its modification time to now.
      utimbuf t{m.arrived, m.arrived};
      ::utime(file.c_str(), &t);
    }
    // The mail processes run as 65534, the uid and gid in the userdb block below, and must own the
    // tree. This comes after the last file is created, and the iterator does not yield the top
    // folder, so that one is changed separately.
    for (auto& e : fs::recursive_directory_iterator(d / "mail")) ::chown(e.path().c_str(), 65534, 65534);
    ::chown((d / "mail").c_str(), 65534, 65534);
    // Port 0 turns the plain IMAP listener off, leaving only the TLS one on port_. A leading <
    // makes dovecot read the value from that file. With base_dir inside the scratch folder, the
    // pid file lands in run/master.pid, where the destructor looks for it.
    std::string conf = "base_dir = " + (d / "run").string() + "\nstate_dir = " + (d / "state").string() +
                       "\nlisten = 127.0.0.1\nprotocols = imap\nssl = required\nssl_cert = <" +
                       ca_.cert_path().string() + "\nssl_key = <" + ca_.key_path().string() +
                       "\nlog_path = " + (d / "dovecot.log").string() +
                       "\ndefault_internal_user = dovecot\ndefault_login_user = dovenull\n"
                       "default_internal_group = dovecot\n"
                       "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                       "  inet_listener imaps {\n    port = " +
                       std::to_string(port_) +
                       "\n    ssl = yes\n  }\n  chroot =\n}\nservice anvil {\n  chroot =\n}\n"
                       "passdb {\n  driver = passwd-file\n  args = " +
                       (d / "users").string() +
                       "\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" +
                       (d / "mail").string() +
                       "/%n\n}\nmail_location = maildir:~/Maildir\nfirst_valid_uid = 1\n";
    write_file(d / "dovecot.conf", conf);
    auto r = core::run_process({.program = "/usr/sbin/dovecot",
                                .args = {"-c", (d / "dovecot.conf").string()},
                                .timeout = std::chrono::seconds(20),
                                .discard_output = true});
    if (!r || !r->success()) throw std::runtime_error("dovecot did not start: " + read_file(d / "dovecot.log"));
    // The start command can return before the listener accepts, so the port is probed as well.
    wait_until([&] { return port_open(port_); }, "dovecot does not listen");
  }
  ~Dovecot() { stop_pid_file(dir_.path() / "run" / "master.pid"); }

  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return ca_.ca_cert_path().string(); }
  const fs::path& maildir() const { return maildir_; }
  fs::path root() const { return dir_.path(); }

 private:
  // Order matters: ca_ is built inside dir_, so dir_ comes first and is removed last, after the
  // destructor body has stopped the daemon.
  ScratchDir dir_;
  testsupport::TestCa ca_;
  std::uint16_t port_;
  fs::path maildir_;
};

// aiosmtpd on a free loopback port; each accepted message and each AUTH attempt is written
// to a file. With `starttls` false the server offers no STARTTLS.
class SmtpServer {
 public:
  // With `starttls` true a client must upgrade to TLS before it may log in; with false, login
  // works over the plain connection. `offer_plain` false removes PLAIN from the offered
  // mechanisms.
  SmtpServer(bool starttls, const std::string& user, const std::string& password, bool offer_plain = true)
      : ca_(dir_.path() / "ca"), port_(free_port()) {
    const fs::path& d = dir_.path();
    // The script forks before it starts the controller, because threads do not survive a fork; the
    // parent exits at once, which lets run_process return. Messages and the pid are written under
    // a temporary name and then renamed, so a reader never meets half a file. Latin-1 maps each
    // byte to one character, so any message bytes fit into the JSON.
    write_file(d / "server.py", R"PY(
import json, os, ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, cert, key, out, mode, user, password, plain = sys.argv[1:9]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        record = {"from": envelope.mail_from, "to": envelope.rcpt_tos,
                  "data": envelope.original_content.decode("latin-1")}
        with open(out + "/message.tmp", "w") as f:
            json.dump(record, f)
        os.rename(out + "/message.tmp", out + "/message.json")
        return "250 OK"

def authenticate(server, session, envelope, mechanism, auth_data):
    with open(out + "/auth.log", "a") as f:
        f.write(mechanism + "\n")
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
          and auth_data.password == password.encode())
    return AuthResult(success=ok, handled=False)

kwargs = dict(hostname="127.0.0.1", port=int(port), authenticator=authenticate, auth_required=True)
if plain == "no":
    kwargs.update(auth_exclude_mechanism=["PLAIN"])
if mode == "starttls":
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    kwargs.update(tls_context=ctx, require_starttls=True, auth_require_tls=True)
else:
    kwargs.update(auth_require_tls=False)

if os.fork() > 0:
    os._exit(0)
os.setsid()
controller = Controller(Handler(), **kwargs)
controller.start()
with open(out + "/pid.tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(out + "/pid.tmp", out + "/pid")
while True:
    time.sleep(3600)
)PY");
    // The eight values after the script path must keep the order in which the script unpacks
    // sys.argv.
    auto r = core::run_process({.program = "/usr/bin/python3",
                                .args = {(d / "server.py").string(), std::to_string(port_),
                                         ca_.cert_path().string(), ca_.key_path().string(), d.string(),
                                         starttls ? "starttls" : "plain", user, password, offer_plain ? "yes" : "no"},
                                .timeout = std::chrono::seconds(20),
                                .discard_output = true});
    if (!r || !r->success()) throw std::runtime_error("aiosmtpd did not start");
    // The pid file appears only after controller.start() has returned, so its existence also means
    // the server is up.
    wait_until([&] { return fs::exists(d / "pid"); }, "aiosmtpd did not start");
  }
  ~SmtpServer() { stop_pid_file(dir_.path() / "pid"); }

  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return ca_.ca_cert_path().string(); }
  // A later message replaces the earlier one.
  fs::path message_file() const { return dir_.path() / "message.json"; }
  // One mechanism name per line, failed attempts included; empty before the first attempt.
  std::string auth_log() const { return read_file(dir_.path() / "auth.log"); }

 private:
  ScratchDir dir_;
  testsupport::TestCa ca_;
  std::uint16_t port_;
};

// An IMAP server over TLS that answers each command from a script, one connection at a
// time. Replies name the client's tag as "$T". A missing greeting keeps the server silent.
class ScriptedImap {
 public:
  struct Script {
    std::optional<std::string> greeting = "* OK ready\r\n";
    std::map<std::string, std::string> replies;  // by command word: LOGIN, SELECT, FETCH, LOGOUT
  };

  explicit ScriptedImap(Script script) : ca_(dir_.path() / "ca"), script_(std::move(script)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, ca_.cert_path().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca_.key_path().c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("scripted server TLS setup");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is 0 here too, but the listener stays open, so the number read back remains this
    // server's own.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("scripted server listen");
    port_ = ntohs(a.sin_port);
    // Started last, because serve uses ctx_ and listener_ straight away.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedImap() {
    // The flag is set first, then shutdown wakes the thread out of accept4. The listener is closed
    // only after the join, so its descriptor cannot be reused while the thread might still accept
    // on it. A client connection left open holds up the join, so tests should drop their clients
    // first.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return ca_.ca_cert_path().string(); }
  // The command lines received, without tags and CRLF.
  std::vector<std::string> commands() {
    // The server thread appends while tests read, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A failed handshake, such as a client refusing the certificate, ends only this connection
      // and the loop takes the next.
      if (SSL_accept(ssl) == 1) converse(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
      // OpenSSL's error queue belongs to the thread, so leftovers would otherwise show up in the
      // next connection's calls.
      ERR_clear_error();
    }
  }

  void converse(SSL* ssl) {
    auto send = [&](const std::string& s) { return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0; };
    if (!script_.greeting) {
      char c;
      // Input is read and dropped until the client gives up, which holds the connection open
      // without a word.
      while (SSL_read(ssl, &c, 1) > 0) {
      }
      return;
    }
    if (!send(*script_.greeting)) return;
    std::string line;
    char c;
    while (SSL_read(ssl, &c, 1) > 0) {
      line += c;
      if (!line.ends_with("\r\n")) continue;
      line.resize(line.size() - 2);
      // For "a1 LOGIN u p" the tag is "a1", rest is "LOGIN u p" and word is "LOGIN". The lookup
      // below is case-sensitive.
      std::string tag = line.substr(0, line.find(' '));
      std::string rest = line.substr(tag.size() + 1);
      std::string word = rest.substr(0, rest.find(' '));
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(rest);
      }
      line.clear();
      auto it = script_.replies.find(word);
      // A command without a script entry succeeds, so a test scripts only the replies it cares
      // about.
      std::string reply = it != script_.replies.end() ? it->second : "$T OK done\r\n";
      // With tag a2, "$T OK done" becomes "a2 OK done". Each search starts from the front again,
      // so the tag itself must not contain "$T".
      for (std::size_t p; (p = reply.find("$T")) != std::string::npos;) reply.replace(p, 2, tag);
      if (!send(reply) || word == "LOGOUT") return;
    }
  }

  ScratchDir dir_;
  testsupport::TestCa ca_;
  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

}  // namespace email_imap::testing
