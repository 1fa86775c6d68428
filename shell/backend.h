#pragma once
// What a window backend does for the shell: native windows and web views, event delivery to
// pages, and the event loop on the main thread. The headless backend (stdin/stdout) and a GUI
// backend implement it; a GUI backend drains core::MainQueue from its own loop through
// set_wakeup + run_pending, the headless one calls run_until_stopped.

#include <functional>
#include <string>

#include "core/result.h"
#include "shell/child_view.h"
#include "shell/events.h"
#include "shell/window.h"

namespace shell {

class AppHandle;

// Window operations a page may ask for; each backend says which it can do.
enum class WindowOp {
  show,
  set_focus,
  unminimize,
  set_fullscreen,  // `value`: true enters full screen, false leaves it
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Main thread: makes the native window and web view for objects the shell has registered,
  // and starts loading the web view's address. An error leaves nothing behind.
  virtual core::Status create_window(AppHandle& app, Window& window, WebView& webview) = 0;

  // Any thread: hands an event to the page in `webview` (a GUI backend hops to its loop).
  virtual void deliver_event(const WebView& webview, const Event& event) = 0;

  // Main thread: applies `op` to the native window and records the outcome in its state.
  // False when this backend cannot do it; the shell then rejects the page's call.
  virtual bool apply(Window& window, WindowOp op, bool value) = 0;

  // Main thread: runs the event loop until quit(). Calls `ready` once, on this thread, before
  // any other event is handled. Calls from pages go to AppHandle::dispatch on this thread.
  virtual void run(AppHandle& app, const std::function<void()>& ready) = 0;

  // Any thread, also before run(): makes run() return soon.
  virtual void quit() = 0;

  // Whether the window "main" loads a page, which the backend then reports with
  // AppHandle::main_page_loaded. Otherwise the shell counts it as loaded once the setup step
  // has run.
  virtual bool loads_pages() const { return false; }

  // Child web views (child_view.h), all on the main thread. `view` is the shell's object,
  // registered before create_child; create_child starts the first navigation, and an error
  // leaves nothing behind. A backend without child views keeps these defaults, which fail.
  virtual core::Status create_child(AppHandle& app, WebView& view, const ChildViewRequest& request);
  virtual core::Status navigate_child(WebView& view, const std::string& url);
  virtual core::Status place_child(WebView& view, const ViewBounds& bounds);
  virtual core::Status show_child(WebView& view, bool visible);
  virtual core::Status child_action(WebView& view, ViewAction action);
  virtual core::Result<ViewSnapshot> child_snapshot(WebView& view);
  // Destroys the native view; the shell forgets it afterwards.
  virtual core::Status close_child(WebView& view);
  // The store the view's pages use, as the web engine reports it; none: the shared one.
  virtual core::Result<std::optional<WebStore>> child_store(WebView& view);
  // For the pages loaded from now on.
  virtual core::Status add_child_script(WebView& view, const UserScript& script);
  virtual core::Status add_message_handler(WebView& view, const MessageHandler& handler);
  // Runs `script` in the main frame, in `world` (empty: the page's own); `done` hears, on the
  // main thread, whether it ran without an error. A view that goes first may drop `done` unrun.
  virtual core::Status evaluate_in_child(WebView& view, const std::string& world, const std::string& script,
                                         std::function<void(bool ok)> done);
  // Stops loading and removes every script and message handler the view was given.
  virtual core::Status detach_child(WebView& view);
  // Empties the store of every kind of website data, whether or not a view uses it; `done`
  // hears the outcome on the main thread.
  virtual core::Status clear_store(const WebStore& store, std::function<void(core::Status)> done);
};

inline constexpr const char* kNoChildViews = "child web views are not available in this window backend";

}  // namespace shell
