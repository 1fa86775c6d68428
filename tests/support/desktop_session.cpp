/*
 * Builds a private X display and session bus, runs test programs on them and reads their logs to
 * learn when they are ready. The constructor brings things up in order and stops at the first
 * failure, leaving its reason in error_; only a full start changes this process's environment.
 * Programs are then started with child_env(), each writing to a log that Probe searches through
 * wait_until.
 */
#include "tests/support/desktop_session.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The condition is tested before the clock, so it runs at least once, on the calling thread.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Reads the whole log again on each call; a last line without a line feed is included.
std::vector<std::string> Probe::lines() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<std::string> Probe::wait_for(std::string_view text, std::chrono::milliseconds deadline) const {
  std::optional<std::string> found;
  // The result is ignored because `found` stays empty on a timeout.
  wait_until(
      [&] {
        for (auto& line : lines())
          if (line.find(text) != std::string::npos) {
            found = std::move(line);
            return true;
          }
        return false;
      },
      deadline);
  return found;
}

DesktopSession::DesktopSession() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  // mkdtemp replaces the X's in place, so the string must be writable. dir_ is set only on
  // success, which keeps the destructor from removing a folder that was not made here.
  std::string pattern = (fs::path(base) / "tolvekos-desktop-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    error_ = "cannot make the session folder";
    return;
  }
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0700);
  // The display is a member, so it was started before this body ran.
  if (display().empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  const fs::path socket = dir_ / "bus";
  bus_address_ = "unix:path=" + socket.string();
  fs::create_directories(dir_ / "runtime");
  ::chmod((dir_ / "runtime").c_str(), 0700);
  // The bus and what its activation starts (the accessibility bus launcher and registry) see
  // the private display and runtime folder.
  // The session bus's own configuration, plus a folder of services the test adds.
  fs::create_directories(dir_ / "services");
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <include>/usr/share/dbus-1/session.conf</include>\n  <servicedir>"
      << (dir_ / "services").string() << "</servicedir>\n</busconfig>\n";
  // child_env() uses bus_address_, which therefore has to be set by now. The address is a fixed
  // path, and the socket appearing there is the sign that the bus is up.
  bus_ = xvfbtest::Child::start(
      {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--address=" + bus_address_},
      child_env(), (dir_ / "dbus.log").string());
  if (!wait_until([&] { return fs::exists(socket); })) {
    error_ = "dbus-daemon did not start";
    return;
  }
  // Saved only after everything has started: after an early return the list is empty and the
  // destructor leaves both variables alone.
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("DISPLAY", display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

DesktopSession::~DesktopSession() {
  // The bus goes first, since its socket and log lie in the folder removed below.
  bus_.stop();
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::vector<std::string> DesktopSession::child_env() const {
  // The x11 backend and the empty Wayland name keep GTK on the private display, and the memory
  // backend keeps programs off the user's stored settings.
  return {"DISPLAY=" + display(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
          "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
          "GDK_BACKEND=x11",
          "WAYLAND_DISPLAY=",
          "NO_AT_BRIDGE=0",
          "GTK_A11Y=",
          "GTK_MODULES=",
          "GSETTINGS_BACKEND=memory"};
}

void DesktopSession::add_bus_application(const std::string& app_id, const std::vector<std::string>& args) {
  std::ofstream service(dir_ / "services" / (app_id + ".service"));
  // The Exec line is split at blanks, so the program's path may not contain one either. With one
  // argument "--x" it ends in "--app-id <app_id> --x".
  service << "[D-BUS Service]\nName=" << app_id << "\nExec=" << TOLVEKOS_GTK3_PROBE << " --app-id " << app_id;
  for (const auto& arg : args) service << ' ' << arg;
  service << '\n';
}

const char* gtk3_guest_program() { return TOLVEKOS_GTK3_GUEST; }

std::unique_ptr<Probe> DesktopSession::start_probe(const std::vector<std::string>& args) {
  return start_program(TOLVEKOS_GTK3_PROBE, args);
}

std::unique_ptr<Probe> DesktopSession::start_program(const fs::path& program, const std::vector<std::string>& args) {
  // An earlier failure is final: error_ is not cleared, so later starts return null at once.
  if (!error_.empty()) return nullptr;
  auto probe = std::make_unique<Probe>();
  // A log of its own for each run, probe-1.log first, so that the ready line of another program
  // cannot be taken for this one's.
  probe->log_ = dir_ / ("probe-" + std::to_string(++probes_) + ".log");
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  probe->child_ = xvfbtest::Child::start(argv, child_env(), probe->log_.string());
  auto ready = probe->wait_for("ready ");
  unsigned long xid = 0;
  int pid = 0;
  // Both numbers must be read: "ready xid=4194307 pid=812" gives 2. The line has to begin with
  // "ready", though wait_for would find the word anywhere in it.
  if (!ready || std::sscanf(ready->c_str(), "ready xid=%lu pid=%d", &xid, &pid) != 2) {
    error_ = "the test program did not show its window";
    return nullptr;
  }
  probe->xid_ = static_cast<std::uint32_t>(xid);
  // The process ID is the one the program reports about itself, not one taken from child_.
  probe->pid_ = pid;
  return probe;
}

}  // namespace testsupport
