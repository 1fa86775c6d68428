#pragma once
// A private desktop for one test: Xvfb on a free display, a session D-Bus whose activation
// starts the accessibility bus and its registry, and on demand the GTK 3 test program
// (tests/support/gtk3_probe), the GTK 3 guest-app stand-in (tests/support/gtk3_guest) or any
// program that logs "ready xid=<window> pid=<pid>" once its window is up. While it lives, DISPLAY and DBUS_SESSION_BUS_ADDRESS of
// this process name the private display and bus; the destructor ends everything it started and
// restores both. Create it after IsolatedEnv, which clears DISPLAY.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/xvfb.h"

namespace testsupport {

// Checks `condition` every 10 ms until it holds or `deadline` has passed (generous: a loaded
// machine under the sanitizers starts a GTK window slowly).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The GTK 3 stand-in for the voice room's guest apps (see gtk3_guest/guest.cpp).
const char* gtk3_guest_program();

// One run of a test program; ended with its session or when dropped.
class Probe {
 public:
  pid_t pid() const { return pid_; }
  std::uint32_t xid() const { return xid_; }  // its top-level window
  // Every line it logged so far.
  std::vector<std::string> lines() const;
  // The first line containing `text`, waiting for it up to `deadline`.
  std::optional<std::string> wait_for(std::string_view text,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

 private:
  friend class DesktopSession;
  xvfbtest::Child child_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint32_t xid_ = 0;
};

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Empty when everything started; otherwise what did not.
  const std::string& error() const { return error_; }
  const std::string& display() const { return xvfb_.display(); }
  const std::string& bus_address() const { return bus_address_; }
  // KEY=value entries a child program needs to join this desktop.
  std::vector<std::string> child_env() const;

  // Starts the test program with `args` (see gtk3_probe/probe.cpp) and waits for its window.
  // Null (with the reason in error()) when it did not come up.
  std::unique_ptr<Probe> start_probe(const std::vector<std::string>& args = {});
  // The same for any program on this desktop.
  std::unique_ptr<Probe> start_program(const std::filesystem::path& program, const std::vector<std::string>& args = {});
  // Makes the bus name `app_id` activatable: asked for, the bus starts the test program as the
  // application `app_id` ("--app-id"), with `args` (no blanks in them). Its output goes to
  // the bus's log.
  void add_bus_application(const std::string& app_id, const std::vector<std::string>& args = {});

 private:
  std::filesystem::path dir_;
  xvfbtest::Xvfb xvfb_;
  xvfbtest::Child bus_;
  std::string bus_address_;
  std::string error_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  int probes_ = 0;
};

}  // namespace testsupport
