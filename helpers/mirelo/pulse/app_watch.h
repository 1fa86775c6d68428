#pragma once
// Apps starting and ending on the X11 session, for discovery's observers. A connection and a
// thread of the watch's own listen on the root window (the window manager's _NET_CLIENT_LIST,
// or top-levels created, mapped and destroyed when no window manager runs); whenever the set of
// processes the workspace lists as running changes, every callback runs on that thread. They
// may only hand work on. Without a display nothing ever runs.

#include <sys/types.h>

#include <functional>
#include <memory>

namespace platform {
class Workspace;
}  // namespace platform

namespace mirelo::pulse {

class AppWatch {
 public:
  // Starts watching the DISPLAY of the environment at once.
  explicit AppWatch(std::shared_ptr<platform::Workspace> workspace);
  // Stops the thread; no callback runs after it returns.
  ~AppWatch();
  AppWatch(const AppWatch&) = delete;
  AppWatch& operator=(const AppWatch&) = delete;

  void add(std::function<void()> changed);
  // The session could be watched.
  bool watching() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirelo::pulse
