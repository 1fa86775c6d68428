#pragma once
// The application: its handle (shared by plugins, commands and tasks), the builder that
// assembles it, and the run of its event loop.
//
//   auto app = shell::Builder(std::move(context))
//                  .plugin(std::make_unique<MyPlugin>())
//                  .invoke_handler(handle_command)
//                  .setup(setup_step)
//                  .build(std::make_unique<shell::HeadlessBackend>(0, 1));
//   if (!app) { report(app.error()); return 101; }
//   return app->run();
//
// Threads: build() and run() run on the main thread (build binds the main-thread queue to the
// calling thread). Calls from pages, plugin starts, window creation and the setup step run
// there too. Every AppHandle member is safe from any thread unless it says "main thread".
//
// Lock order: the handle's locks are leaves; none is held while a listener, plugin, handler,
// state destructor or backend call runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/json.h"
#include "core/main_queue.h"
#include "core/result.h"
#include "shell/backend.h"
#include "shell/child_view.h"
#include "shell/events.h"
#include "shell/ipc.h"
#include "shell/plugin.h"
#include "shell/window.h"

namespace config {
struct StartupContext;
}

namespace shell {

inline constexpr const char* kShellVersion = "1.0.0";

// The application's own command handler: true when it took charge of the reply (it may then
// have moved the call away); false, with the call untouched, lets the shell reject the call
// with "Command {} not found".
using InvokeHandler = std::function<bool(AppHandle&, Invoke&)>;
using SetupHook = std::function<core::Status(AppHandle&)>;

// "<key> is not available in this window backend": a granted shell command this backend
// cannot honour.
std::string not_available(std::string_view command_key);

class AppHandle {
 public:
  // The start-up context (configuration, identity, permission set, asset store); read-only.
  const config::StartupContext& context() const;

  // Events. emit reaches every web view and every native listener of the name; emit_to only
  // the web views labelled `label` or lying in the window labelled `label`. Child web views
  // receive none.
  void emit(std::string_view event, core::OrderedJson payload) const;
  void emit_to(std::string_view label, std::string_view event, core::OrderedJson payload) const;
  ListenerId listen(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // State registry: one object per type. manage answers false (and keeps the first object)
  // when the type is already managed; state answers null when it is not.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Windows and web views by label.
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::shared_ptr<WebView> get_webview(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::vector<std::shared_ptr<WebView>> webviews() const;
  // Main thread: registers a window and its web view (both labelled window_request.label) and has the
  // backend create them. Fails when the label is taken or the backend fails.
  core::Result<std::shared_ptr<WebView>> create_window(const WindowRequest& window_request) const;

  // Child web views (child_view.h), all on the main thread. create_child_view registers a child
  // of the window request.parent and has the backend create it; it fails when the window is
  // missing, the label is taken or the backend fails. The others fail for a label that names
  // no child web view, or with the backend's own error.
  core::Result<std::shared_ptr<WebView>> create_child_view(const ChildViewRequest& request) const;
  core::Status navigate_view(std::string_view label, const std::string& url) const;
  core::Status place_view(std::string_view label, const ViewBounds& bounds) const;
  core::Status show_view(std::string_view label, bool visible) const;
  core::Status view_action(std::string_view label, ViewAction action) const;
  core::Result<ViewSnapshot> view_snapshot(std::string_view label) const;
  // Destroys the view; the shell forgets it once the backend has.
  core::Status close_view(std::string_view label) const;
  // Stores, scripts in worlds, message handlers and evaluation (backend.h says more).
  core::Result<std::optional<WebStore>> view_store(std::string_view label) const;
  core::Status add_view_script(std::string_view label, const UserScript& script) const;
  core::Status add_view_message_handler(std::string_view label, const MessageHandler& handler) const;
  core::Status evaluate_in_view(std::string_view label, const std::string& world, const std::string& script,
                                std::function<void(bool ok)> done) const;
  core::Status detach_view(std::string_view label) const;
  // Any store, whether or not a view uses it.
  core::Status clear_web_store(const WebStore& store, std::function<void(core::Status)> done) const;

  // The path resolver, for the configured identifier.
  core::Result<std::filesystem::path> app_config_dir() const;
  core::Result<std::filesystem::path> app_log_dir() const;

  core::MainQueue& main_queue() const;

  // Main thread: applies `op` to the window `label` through the backend, as a page's window
  // command would. False when there is no such window or the backend cannot do it.
  bool apply_window_op(std::string_view label, WindowOp op, bool value = true) const;

  // End the event loop; run() then returns `code` (the first request wins). request_restart
  // ends it with 0 and has the program started anew, with the same arguments, after the
  // clean-up.
  void exit(int code) const;
  void request_restart() const;

  // Plugin names in the order they started.
  std::vector<std::string> plugin_start_order() const;

  // Start-up work the page does not need waits behind it: `fn` runs on the main thread once
  // the window "main" has first finished loading its page (at once when it has).
  void after_main_page_loaded(std::function<void()> fn) const;
  // Main thread, for backends: the window "main" has finished loading a page.
  void main_page_loaded() const;

  // Main thread, called by backends for every call from a page: admission, then the shell's
  // own commands, the plugins or the application's handler. Answers through call.reply.
  void dispatch(Invoke call) const;

 private:
  friend class Builder;
  friend class App;
  struct Inner;
  explicit AppHandle(std::shared_ptr<Inner> inner);
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  struct ChildTarget;
  core::Result<ChildTarget> child_target(std::string_view label) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<Inner> inner_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle& handle() { return handle_; }

  // Main thread: runs the event loop. At ready it creates every configured window whose
  // create flag is set, then runs the setup hook; a failure there is reported on standard
  // error as "Failed to setup app: " + error and ends the loop with 101. Returns the exit
  // code (0 when the backend's input ended). After a restart request it re-executes the
  // program instead of returning (and returns 1 only when that fails).
  int run();

 private:
  friend class Builder;
  explicit App(AppHandle handle);
  void shutdown();
  AppHandle handle_;
};

class Builder {
 public:
  explicit Builder(config::StartupContext context);
  Builder(Builder&&) noexcept;
  ~Builder();

  // Plugins start in the order they were added; names must be unique.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook setup);
  // The main-thread queue; the process-wide one unless a test brings its own.
  Builder& main_queue(core::MainQueue& queue);

  // Main thread: binds the main-thread queue to this thread and starts every plugin in order.
  // A plugin that fails to start fails the build with "plugin <name> failed to start: <error>";
  // the plugins started so far are then dropped and the main-thread queue is stopped.
  core::Result<App> build(std::unique_ptr<Backend> backend);

 private:
  std::shared_ptr<AppHandle::Inner> inner_;
};

}  // namespace shell
