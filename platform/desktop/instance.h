#pragma once
// One running instance per user: a second launch hands its deep links to the first one over a
// Unix socket and ends. The socket is the user's own (mode 0600 in a folder only the user can
// enter), and the first instance checks the peer's uid before it reads a byte. No network.
//
// Wire: the second launch writes one JSON array of texts and a line feed (at most 64 KiB),
// the first answers "ok\n" once it has handed the links on.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform::desktop {

using LinksHandler = std::function<void(std::vector<std::string>)>;

// $XDG_RUNTIME_DIR/<identifier>.instance when that is set and absolute; otherwise
// `fallback_dir`/instance.sock. Fails when the path is too long for a socket address.
core::Result<std::filesystem::path> instance_socket_path(std::string_view identifier,
                                                         const std::filesystem::path& fallback_dir);

class InstanceServer {
 public:
  // Listens on `path` (a stale socket there is replaced); `on_links` runs on the server's own
  // thread for every hand-over. Fails when another instance is listening.
  static core::Result<std::unique_ptr<InstanceServer>> listen(const std::filesystem::path& path,
                                                              LinksHandler on_links);
  // Stops accepting, waits for the thread and removes the socket.
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  struct Inner;

 private:
  explicit InstanceServer(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

enum class HandOver {
  delivered,    // a running instance took the links
  no_instance,  // nothing listens: this launch is the first
};

// Hands `links` to the instance listening on `path`, waiting at most a few seconds.
core::Result<HandOver> hand_over(const std::filesystem::path& path, const std::vector<std::string>& links);

// The first launch listens; a later one hands its links over. Returns the server for the
// first launch and null after a hand-over.
struct Claim {
  std::unique_ptr<InstanceServer> server;  // null: `links` went to the running instance
};
core::Result<Claim> claim_instance(const std::filesystem::path& path, const std::vector<std::string>& links,
                                   LinksHandler on_links);

}  // namespace platform::desktop
