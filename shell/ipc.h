#pragma once
// One call from a page to the native side, and its one reply.

#include <functional>
#include <memory>
#include <string>

#include "core/json.h"

namespace shell {

class WebView;

// Where the calling page was loaded from: the program's own pages, or a remote address.
struct Origin {
  bool local = true;
  std::string url;  // the remote page's address; empty for local pages
};

// Sends the one reply of a call. Copies share one state: the first reply wins and later ones
// are dropped. A call whose every copy is gone without a reply is rejected with
// kNoReplyError, so a page never waits forever on a command that lost its reply.
class Reply {
 public:
  // Replies are OrderedJson so that records keep their declared member order on the wire;
  // free-form values convert with core::to_ordered and keep their sorted order.
  using Sink = std::function<void(bool ok, core::OrderedJson value)>;
  static constexpr const char* kNoReplyError = "The command ended without a reply";

  explicit Reply(Sink sink);
  void resolve(core::OrderedJson value) const;
  void reject(std::string error) const;
  bool sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;         // "app_log", or "plugin:window|show" for the shell's own commands
  core::Json args;             // the call's JSON value (normally an object)
  bool bytes_payload = false;  // the call carried raw bytes instead of JSON
  std::shared_ptr<WebView> webview;  // the calling web view
  Origin origin;
  Reply reply;
};

}  // namespace shell
