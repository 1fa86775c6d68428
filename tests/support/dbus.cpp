/*
 * Starts a dbus-daemon as a child process, learns its address through a pipe and stops it again,
 * and points the process's session bus variable at a given address for a scope. The constructor
 * writes the configuration, forks and waits for the address line; the destructor signals the child
 * and collects it through reaped(). A failed start shows as an empty address.
 */
#include "tests/support/dbus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

PrivateBus::PrivateBus(const fs::path& root) {
  services_ = root / "services";
  log_ = root / "bus.log";
  std::error_code ec;
  fs::create_directories(services_, ec);
  const fs::path config = root / "bus.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon reads it. With unix:dir the daemon picks the socket name, hence the address has to be
  // asked for.
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << root.string()
                        << "</listen><auth>EXTERNAL</auth><servicedir>" << services_.string()
                        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";

  int fds[2];
  // Returning here leaves pid_ at -1, so the destructor has nothing to stop.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string config_arg = "--config-file=" + config.string();
  const std::string print_arg = "--print-address=" + std::to_string(fds[1]);
  // Built before the fork because allocating is not allowed after it. The pointers borrow from
  // config_arg and print_arg, which must stay alive.
  std::vector<char*> argv = {const_cast<char*>(kDbusDaemon), const_cast<char*>(config_arg.c_str()),
                             const_cast<char*>("--nofork"), const_cast<char*>("--nosyslog"),
                             const_cast<char*>(print_arg.c_str()), nullptr};
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  // The write end loses its close-on-exec flag so that the daemon can print to it; the copies made
  // by dup2 do not inherit that flag.
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::fcntl(fds[1], F_SETFD, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(kDbusDaemon, argv.data());
    ::_exit(127);
  }
  // The parent must drop its write end too: otherwise a daemon that dies early would give no end
  // of file and the loop would wait out its five seconds.
  if (out >= 0) ::close(out);
  ::close(fds[1]);
  pid_ = pid;
  // The daemon prints its address and a line feed once it accepts clients.
  std::string line;
  // One deadline for the whole line, not for each byte.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (pid_ > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char ch;
    if (::read(fds[0], &ch, 1) != 1 || ch == '\n') break;
    line += ch;
  }
  ::close(fds[0]);
  address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reaped(5000)) {
    ::kill(pid_, SIGKILL);
    reaped(5000);
  }
}

std::string PrivateBus::log() const {
  std::ifstream in(log_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Checks before looking at the clock, so the child is tested at least once. After true the process
// ID is released and must not be signalled again.
bool PrivateBus::reaped(int wait_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

SessionAddress::SessionAddress(const std::string& address) {
  // Copied before setenv, which may invalidate the pointer. An empty value is kept apart from an
  // unset one.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

SessionAddress::~SessionAddress() {
  if (saved_)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace testsupport
