/*
 * Grabs Escape chords on the X root window and runs a handler for their presses and releases. The
 * first registration opens the connection and starts one reader thread; later ones reuse both.
 * Registration and removal change `registrations_` under `mutex_`, while the reader looks a chord
 * up under that lock and runs the handler with just `dispatch_` held. The destructor wakes the
 * reader through a pipe and joins it before it closes the connection.
 */
#include "platform/desktop/hotkeys.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::desktop {
namespace {

constexpr std::uint32_t kEscapeKeysym = 0xff1b;  // XK_Escape

bool has(Modifiers set, Modifiers m) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(m)) != 0;
}

// The X modifier mask of a shortcut; nullopt for modifiers X has no fixed bit for.
std::optional<std::uint16_t> x_mask(Modifiers m) {
  if (has(m, Modifiers::function)) return std::nullopt;
  std::uint16_t mask = 0;
  if (has(m, Modifiers::command)) mask |= XCB_MOD_MASK_4;
  if (has(m, Modifiers::shift)) mask |= XCB_MOD_MASK_SHIFT;
  if (has(m, Modifiers::option)) mask |= XCB_MOD_MASK_1;
  if (has(m, Modifiers::control)) mask |= XCB_MOD_MASK_CONTROL;
  return mask;
}

// Caps Lock and Num Lock (Mod2 on every common layout) must not change what the chord is.
constexpr std::uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                           XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// The bits the variants add, 0x02 | 0x10 = 0x12. `handle` clears them so that all four grabs lead
// back to one registered mask; the two lists have to change together.
constexpr std::uint16_t kIgnored = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;

class X11HotKeys final : public HotKeys {
 public:
  explicit X11HotKeys(std::string display) : display_name_(std::move(display)) {}

  ~X11HotKeys() override {
    std::thread reader;
    {
      // The thread is moved out under the lock but joined after it: a reader in `handle` may be
      // waiting for `mutex_`, and a join that holds it would deadlock.
      std::lock_guard lock(mutex_);
      if (wake_[1] >= 0) {
        char c = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
      }
      reader = std::move(reader_);
    }
    if (reader.joinable()) reader.join();
    if (conn_) xcb_disconnect(conn_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  // Holding `mutex_` to the end covers the gap between grab and list entry: a press that arrives
  // in between makes `handle` wait and then find the registration.
  core::Status register_shortcut(Shortcut shortcut, ShortcutHandler on_event) override {
    std::lock_guard lock(mutex_);
    TRY(connect_locked());
    for (const auto& r : registrations_)
      if (r.shortcut == shortcut) return core::fail(fmt::format("{} is registered already", to_string(shortcut)));
    auto mask = x_mask(shortcut.modifiers);
    if (!mask || shortcut.key != Key::escape) return core::fail(kHotKeysUnavailable);

    // All four grabs are sent first and checked afterwards, which spares a wait for the server
    // after each one. For Super, 0x40, they ask for 0x40, 0x42, 0x50 and 0x52.
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t lock_bits : kLockVariants)
      cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, *mask | lock_bits, escape_,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (auto cookie : cookies)
      if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
        refused = true;  // BadAccess: another client holds the chord
        std::free(error);
      }
    if (refused) {
      // Some variants may have been granted while others were refused; one left behind would
      // swallow the chord with no handler to run.
      ungrab_locked(*mask);
      return core::fail(kHotKeysUnavailable);
    }
    registrations_.push_back({shortcut, *mask, std::make_shared<ShortcutHandler>(std::move(on_event))});
    return {};
  }

  core::Status unregister(Shortcut shortcut) override {
    {
      std::lock_guard lock(mutex_);
      auto it = registrations_.begin();
      while (it != registrations_.end() && it->shortcut != shortcut) ++it;
      if (it == registrations_.end()) return core::fail(fmt::format("{} is not registered", to_string(shortcut)));
      ungrab_locked(it->mask);
      registrations_.erase(it);
    }
    // Handlers run under `dispatch_`: once it is ours, none of this registration runs any more.
    // A handler that unregisters itself is already past its lookup.
    if (std::this_thread::get_id() != reader_id_) std::lock_guard wait(dispatch_);
    return {};
  }

 private:
  struct Registration {
    Shortcut shortcut;
    std::uint16_t mask;
    // Shared so that `handle` can hold its own reference: a handler that unregisters itself erases
    // this entry while it is still running.
    std::shared_ptr<ShortcutHandler> handler;
  };

  // Call with `mutex_` held. A failure leaves `conn_` null, so the next registration tries again
  // from the start.
  core::Status connect_locked() {
    if (conn_) return {};
    if (display_name_.empty()) {
      const char* d = std::getenv("DISPLAY");
      if (!d || !*d) return core::fail(kHotKeysUnavailable);
    }
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(display_name_.empty() ? nullptr : display_name_.c_str(), &screen_number);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return core::fail(kHotKeysUnavailable);
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(conn);
      return core::fail(kHotKeysUnavailable);
    }
    xcb_keycode_t escape = find_keycode(conn, setup, kEscapeKeysym);
    if (escape == 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      xcb_disconnect(conn);
      return core::fail(kHotKeysUnavailable);
    }
    // The reader starts after these are set because it uses `conn_`, `escape_` and the pipe
    // without taking `mutex_`.
    conn_ = conn;
    root_ = it.data->root;
    escape_ = escape;
    reader_ = std::thread([this] { read_events(); });
    reader_id_ = reader_.get_id();
    return {};
  }

  static xcb_keycode_t find_keycode(xcb_connection_t* conn, const xcb_setup_t* setup, std::uint32_t keysym) {
    xcb_keycode_t first = setup->min_keycode;
    std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, first, count), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int per = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    // The table holds `per` keysyms in a row for each keycode. With first 8 and per 7, keycode 9
    // is k = 1 and owns entries 7 to 13. The break leaves one row; `!found` ends the outer loop.
    for (int k = 0; k < count && !found; ++k)
      for (int j = 0; j < per; ++j)
        if (syms[k * per + j] == keysym) {
          found = static_cast<xcb_keycode_t>(first + k);
          break;
        }
    std::free(reply);
    return found;
  }

  // Call with `mutex_` held. Without the flush the ungrab requests could stay in the client's
  // buffer and the chord would remain taken.
  void ungrab_locked(std::uint16_t mask) {
    for (std::uint16_t lock_bits : kLockVariants) xcb_ungrab_key(conn_, escape_, root_, mask | lock_bits);
    xcb_flush(conn_);
  }

  void read_events() {
    int xfd = xcb_get_file_descriptor(conn_);
    for (;;) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // One socket read can queue several events inside xcb, where poll does not see them, so the
      // queue is emptied before the next wait.
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        handle(event);
        std::free(event);
      }
      if (xcb_connection_has_error(conn_)) return;
    }
  }

  void handle(const xcb_generic_event_t* event) {
    // The top bit marks an event sent by another client: 0x82 still counts as a key press, type 2.
    std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (key->detail != escape_) return;
    // Drops the lock bits and the pointer buttons above bit 7: Super with Num Lock arrives as 0x50
    // and becomes 0x40, the mask stored at registration.
    std::uint16_t mask = key->state & static_cast<std::uint16_t>(~kIgnored) & 0xff;
    std::lock_guard dispatch(dispatch_);
    std::shared_ptr<ShortcutHandler> handler;
    Shortcut shortcut;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : registrations_)
        if (r.mask == mask) {
          handler = r.handler;
          shortcut = r.shortcut;
        }
    }
    if (!handler) return;
    try {
      (*handler)(shortcut, type == XCB_KEY_PRESS ? KeyState::pressed : KeyState::released);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hotkeys: a shortcut handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "hotkeys: a shortcut handler failed\n");
    }
  }

  const std::string display_name_;
  std::mutex dispatch_;  // held while a handler runs; taken before `mutex_`, never after
  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_keycode_t escape_ = 0;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::atomic<std::thread::id> reader_id_{};
  std::vector<Registration> registrations_;
};

}  // namespace

// Touches no display yet; the first `register_shortcut` connects and reports a missing one.
std::shared_ptr<HotKeys> x11_hotkeys(std::string display) {
  return std::make_shared<X11HotKeys>(std::move(display));
}

}  // namespace platform::desktop
