/*
 * Turns X11 window events into callback runs whenever the list of running pids differs from the
 * last one seen. The constructor opens the connection, selects events on the root window, makes
 * the eventfd and only then starts the thread; a failure on the way leaves no thread, which is
 * what watching() reports. The thread sleeps in poll, drains the events, compares pid lists and
 * runs the callbacks, whose list it shares with add() under the mutex. The destructor wakes the
 * thread through the eventfd, joins it, then closes what it was using.
 */
#include "helpers/mirelo/pulse/app_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/workspace.h"

namespace mirelo::pulse {

struct AppWatch::State {
  std::shared_ptr<platform::Workspace> workspace;
  xcb_connection_t* c = nullptr;
  xcb_atom_t clientList = XCB_NONE;
  xcb_atom_t clientStacking = XCB_NONE;
  int wake = -1;  // an eventfd: the end of the watch
  std::mutex mutex;
  std::vector<std::function<void()>> callbacks;
  std::thread thread;

  // Sorted, so that two lists compare equal when only the order of the workspace's apps has
  // changed.
  std::vector<pid_t> running() const {
    std::vector<pid_t> pids;
    for (const auto& app : workspace->running()) pids.push_back(app.pid);
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  xcb_atom_t atom(const char* name) const {
    // The 0 asks the server to make the atom if nobody has yet, so a window manager that starts
    // later gets the same number.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return value;
  }

  // Whether the event may change which processes have top-levels.
  bool relevant(const xcb_generic_event_t* event) const {
    // The mask drops the top bit, which marks an event another client sent with SendEvent.
    switch (event->response_type & 0x7f) {
      case XCB_CREATE_NOTIFY:
      case XCB_DESTROY_NOTIFY:
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_REPARENT_NOTIFY: return true;
      case XCB_PROPERTY_NOTIFY: {
        const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        return property->atom == clientList || property->atom == clientStacking;
      }
      default: return false;
    }
  }

  void run() {
    std::vector<pid_t> known = running();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      bool changed = false;
      // Takes every queued event first, so a burst of window changes costs one comparison of pid
      // lists.
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        changed = changed || relevant(event);
        std::free(event);
      }
      if (xcb_connection_has_error(c)) return;
      if (!changed) continue;
      std::vector<pid_t> now = running();
      if (now == known) continue;
      known = std::move(now);
      std::vector<std::function<void()>> calls;
      {
        // Copied under the mutex and called outside it, so a callback may itself call add()
        // without a deadlock.
        std::lock_guard lock(mutex);
        calls = callbacks;
      }
      for (const auto& call : calls) call();
    }
  }
};

AppWatch::AppWatch(std::shared_ptr<platform::Workspace> workspace) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.workspace = std::move(workspace);
  if (!s.workspace) return;
  int screenNumber = 0;
  s.c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(s.c)) {
    // xcb_connect returns an object even on failure, and it still has to be released.
    xcb_disconnect(s.c);
    s.c = nullptr;
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(s.c));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(s.c);
    s.c = nullptr;
    return;
  }
  s.clientList = s.atom("_NET_CLIENT_LIST");
  s.clientStacking = s.atom("_NET_CLIENT_LIST_STACKING");
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(s.c, screens.data->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(s.c);
  s.wake = ::eventfd(0, EFD_CLOEXEC);
  if (s.wake < 0) {
    xcb_disconnect(s.c);
    s.c = nullptr;
    return;
  }
  s.thread = std::thread([state = state_] { state->run(); });
}

AppWatch::~AppWatch() {
  State& s = *state_;
  if (s.thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(s.wake, &one, sizeof one);
    // The thread polls both descriptors, so it must have ended before they are closed.
    s.thread.join();
  }
  if (s.wake >= 0) ::close(s.wake);
  if (s.c) xcb_disconnect(s.c);
}

void AppWatch::add(std::function<void()> changed) {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.push_back(std::move(changed));
}

bool AppWatch::watching() const { return state_->thread.joinable(); }

}  // namespace mirelo::pulse
