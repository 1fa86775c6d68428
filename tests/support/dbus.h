#pragma once
// A session bus of our own for tests that talk to desktop services: a dbus-daemon started
// with its own configuration, so services installed on the machine cannot answer or be
// activated on it. Services the test wants activatable go into services() before the bus
// starts (the daemon reads the folder at start).
//
//   PrivateBus bus(env.root());
//   ASSERT_FALSE(bus.address().empty()) << bus.log();
//   SessionAddress session(bus.address());   // code under test connects here

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

class PrivateBus {
 public:
  // Listens on a socket in `root`; waits up to 5 s for the daemon to accept clients. Never
  // throws: address() is empty when the daemon did not start (log() says why).
  explicit PrivateBus(const std::filesystem::path& root);
  // SIGTERM, then SIGKILL if the daemon has not gone within 5 s; always reaped.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // <root>/services: .service files here make their names activatable.
  const std::filesystem::path& services() const { return services_; }
  // What the daemon wrote on its standard output and error.
  std::string log() const;

 private:
  bool reaped(int wait_ms);

  pid_t pid_ = -1;
  std::string address_;
  std::filesystem::path services_, log_;
};

// Sets DBUS_SESSION_BUS_ADDRESS for its scope and puts the old value (or its absence) back.
class SessionAddress {
 public:
  explicit SessionAddress(const std::string& address);
  ~SessionAddress();
  SessionAddress(const SessionAddress&) = delete;
  SessionAddress& operator=(const SessionAddress&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace testsupport
