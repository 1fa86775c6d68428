/*
 * Assembles the application, runs its event loop and routes page calls, with one shared block of
 * state, AppHandle::Inner, behind the copies of a handle. Builder fills that block and gives it up
 * in build(), which starts the plugins and returns an App; run() then opens the main window, runs
 * the setup hook and stays in the backend's loop until that returns. Methods copy shared pointers
 * under the mutex, release it and only then call a backend, plugin or listener, because such code
 * may call back into the handle. Shutdown stops the queue, marks the state closed and empties it,
 * so handles that outlive the App find nothing to work on.
 */
#include "shell/app.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/context.h"
#include "core/text.h"
#include "shell/core_commands.h"
#include "shell/paths.h"

namespace shell {

namespace {

// Splits the command space in dispatch(): keys with this prefix pass the permission check and go
// to a core group or plugin, while keys without it go to the application's own handler.
constexpr std::string_view kPluginPrefix = "plugin:";

// Runs `fn`, turning an exception into an error text: callers are plugin, handler and setup
// code, none of which may take the main thread down.
template <class F>
core::Status guarded(F&& fn) {
  try {
    // A failure that `fn` returns passes through unchanged, so callers handle a returned error and
    // a thrown one in the same way. Callbacks that return nothing are wrapped in a lambda ending
    // in `return {}` to fit this.
    return fn();
  } catch (const std::exception& e) {
    return core::fail(e.what());
  } catch (...) {
    // Something thrown that is not a std::exception carries no text that can be read here, so it
    // gets a fixed one.
    return core::fail("unknown exception");
  }
}

WindowRequest request_of(const config::MainWindowSettings& w) {
  WindowRequest window_request;
  window_request.label = w.label;
  // A URL with a scheme is kept as it is; anything else becomes a path under the local origin. One
  // leading slash is dropped because the format adds its own: "/a.html" and "a.html" both give
  // kLocalOrigin + "/a.html", and an empty URL gives the origin followed by "/".
  window_request.url =
      w.url.find("://") == std::string::npos
          ? fmt::format("{}/{}", kLocalOrigin, w.url.starts_with('/') ? w.url.substr(1) : w.url)
          : w.url;
  window_request.title = w.title;
  window_request.width = w.width;
  window_request.height = w.height;
  window_request.visible = w.visible;
  window_request.focus = w.focus;
  window_request.fullscreen = w.fullscreen;
  return window_request;
}

// The program's own argument vector, read back for a restart.
std::vector<std::string> own_arguments() {
  // The kernel gives the arguments as one run of bytes with a NUL after each, hence the binary
  // read of the whole stream rather than reading by lines or words.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Cuts at each NUL and keeps empty arguments. For the bytes a NUL NUL b NUL, `start` goes 0,
    // 2, 3, 5 and the result is "a", "", "b"; the loop ends because 5 is the size.
    std::size_t end = all.find('\0', start);
    // A last argument without its NUL still counts and runs to the end of the data.
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

std::string not_available(std::string_view command_key) {
  return fmt::format("{} is not available in this window backend", core::cut_for_echo(command_key));
}

struct AppHandle::Inner {
  std::shared_ptr<const config::StartupContext> context;
  // Read at build time: once an update is renamed over the executable, /proc/self/exe names
  // the replaced file, and exec through it would start the old program again.
  std::filesystem::path executable;
  // Not owned: a queue set through Builder::main_queue must outlive this object and the App, whose
  // shutdown still calls it.
  core::MainQueue* queue = &core::MainQueue::instance();
  // Atomic because listen() takes a number before it locks the mutex. Counting starts at 1, so the
  // first listener does not get 0.
  std::atomic<std::uint64_t> next_id{1};

  // Lock order: `mutex` is a leaf.
  mutable std::mutex mutex;
  bool closed = false;  // after the clean-up nothing is delivered, created or dispatched
  std::shared_ptr<Backend> backend;
  std::vector<std::shared_ptr<Plugin>> plugins;  // in the order they were added
  InvokeHandler handler;
  SetupHook setup;
  // The transparent comparator lets a string_view label be looked up without building a
  // std::string. A window made by create_window has an entry under the same label in both maps; a
  // child web view has one in `webviews` only.
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<WebView>, std::less<>> webviews;
  struct Listener {
    ListenerId id;
    std::string event;
    std::shared_ptr<const EventHandler> handler;
  };
  std::vector<Listener> listeners;
  // Type-erased, yet each object is still destroyed as its real type, since a shared_ptr<void>
  // keeps the deleter it was created with.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::string> started;
  bool exiting = false;  // the first exit request sets the code
  int exit_code = 0;
  // Read by run() after the loop has ended; it matters only together with an exit request, which
  // request_restart() makes right after setting it.
  bool restart = false;
  // Goes from false to true once and is never reset, so later page loads do not run start-up work
  // again.
  bool main_loaded = false;
  std::vector<std::function<void()>> after_load;  // until main_loaded

  // Returns an owning pointer, so the backend survives the caller's use of it even if clear() runs
  // meanwhile. Null means the application has ended.
  std::shared_ptr<Backend> live_backend() const {
    std::lock_guard lock(mutex);
    return closed ? nullptr : backend;
  }

  // Breaks the cycles between the handle and what holds handles (plugins, state objects,
  // listeners, the handler), destroying them outside the lock, plugins last-added first.
  void clear() {
    // Everything is swapped into these locals so that destructors run after the lock is released;
    // a destructor that calls back into the handle would otherwise lock the mutex a second time. A
    // second clear() swaps empty containers and does no harm.
    std::vector<std::shared_ptr<Plugin>> old_plugins;
    InvokeHandler old_handler;
    SetupHook old_setup;
    std::vector<Listener> old_listeners;
    std::vector<std::function<void()>> old_after_load;
    std::unordered_map<std::type_index, std::shared_ptr<void>> old_states;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> old_windows;
    std::map<std::string, std::shared_ptr<WebView>, std::less<>> old_webviews;
    std::shared_ptr<Backend> old_backend;
    {
      std::lock_guard lock(mutex);
      // Set in the same locked section as the swaps, so another thread sees either the full state
      // or a closed one, never an emptied state that still accepts listeners or windows.
      closed = true;
      old_plugins.swap(plugins);
      old_handler.swap(handler);
      old_setup.swap(setup);
      old_listeners.swap(listeners);
      old_after_load.swap(after_load);
      old_states.swap(states);
      old_windows.swap(windows);
      old_webviews.swap(webviews);
      old_backend.swap(backend);
    }
    while (!old_plugins.empty()) old_plugins.pop_back();
  }
};

AppHandle::AppHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

const config::StartupContext& AppHandle::context() const { return *inner_->context; }

void AppHandle::emit(std::string_view event, core::OrderedJson payload) const {
  Event ev{std::string(event), std::move(payload)};
  std::shared_ptr<Backend> backend;
  std::vector<std::shared_ptr<WebView>> views;
  std::vector<std::shared_ptr<const EventHandler>> handlers;
  {
    // Takes a snapshot of the receivers. A listener may therefore add or remove listeners while
    // the event is delivered: one removed meanwhile is still called this time, and one added
    // meanwhile waits for the next event.
    std::lock_guard lock(inner_->mutex);
    if (inner_->closed) return;
    backend = inner_->backend;
    for (const auto& [label, view] : inner_->webviews)
      if (!view->child()) views.push_back(view);
    for (const auto& l : inner_->listeners)
      if (l.event == ev.name) handlers.push_back(l.handler);
  }
  // Web views come before native listeners, so a slow listener does not hold back the pages.
  for (const auto& view : views) backend->deliver_event(*view, ev);
  for (const auto& handler : handlers) {
    // Each listener is guarded on its own: one that throws is reported and the next ones still
    // run.
    auto status = guarded([&]() -> core::Status {
      (*handler)(ev);
      return {};
    });
    if (!status)
      std::fprintf(stderr, "shell: listener of %s failed: %s\n", ev.name.c_str(),
                   status.error().c_str());
  }
}

void AppHandle::emit_to(std::string_view label, std::string_view event,
                        core::OrderedJson payload) const {
  Event ev{std::string(event), std::move(payload)};
  std::shared_ptr<Backend> backend;
  std::vector<std::shared_ptr<WebView>> views;
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->closed) return;
    backend = inner_->backend;
    // Either label may match, but a view is added once even when both do, as for a window made by
    // create_window, where the two labels are equal.
    for (const auto& [view_label, view] : inner_->webviews)
      if (!view->child() && (view_label == label || view->window()->label() == label)) views.push_back(view);
  }
  for (const auto& view : views) backend->deliver_event(*view, ev);
}

ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  // An id is returned even after the application has closed, when nothing is registered;
  // unlisten() with such an id finds no entry and does nothing.
  ListenerId id = inner_->next_id++;
  std::lock_guard lock(inner_->mutex);
  if (!inner_->closed)
    inner_->listeners.push_back(
        {id, std::move(event), std::make_shared<const EventHandler>(std::move(handler))});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  // Must stay declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first and the handler's captures are destroyed after it.
  std::shared_ptr<const EventHandler> old;  // destroyed outside the lock
  std::lock_guard lock(inner_->mutex);
  auto& ls = inner_->listeners;
  auto it = std::find_if(ls.begin(), ls.end(), [&](const auto& l) { return l.id == id; });
  if (it == ls.end()) return;
  old = std::move(it->handler);
  ls.erase(it);
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(inner_->mutex);
  if (inner_->closed) return false;
  // try_emplace leaves an existing entry alone and reports false in `second`, which is how the
  // first object of a type is kept. False can also mean that the application has closed.
  return inner_->states.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  // Needs no check of `closed`: clear() empties the map, so a lookup after the end gives null like
  // one for an unknown type.
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->states.find(type);
  return it == inner_->states.end() ? nullptr : it->second;
}

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->windows.find(label);
  return it == inner_->windows.end() ? nullptr : it->second;
}

std::shared_ptr<WebView> AppHandle::get_webview(std::string_view label) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->webviews.find(label);
  return it == inner_->webviews.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  // Returns a copy in label order, since the map is sorted. The caller can go through it without
  // the lock, though windows added later are missing from it.
  std::lock_guard lock(inner_->mutex);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, w] : inner_->windows) out.push_back(w);
  return out;
}

std::vector<std::shared_ptr<WebView>> AppHandle::webviews() const {
  std::lock_guard lock(inner_->mutex);
  std::vector<std::shared_ptr<WebView>> out;
  for (const auto& [label, v] : inner_->webviews) out.push_back(v);
  return out;
}

core::Result<std::shared_ptr<WebView>> AppHandle::create_window(const WindowRequest& window_request) const {
  if (window_request.label.empty()) return core::fail("a window needs a label");
  WindowState initial;
  initial.visible = window_request.visible;
  // A hidden window cannot start out focused: visible = false with focus = true gives focused =
  // false.
  initial.focused = window_request.visible && window_request.focus;
  initial.fullscreen = window_request.fullscreen;
  initial.title = window_request.title;
  initial.width = window_request.width;
  initial.height = window_request.height;
  auto window = std::make_shared<Window>(window_request.label, std::move(initial));
  auto webview = std::make_shared<WebView>(window_request.label, window, window_request.url);
  std::shared_ptr<Backend> backend;
  {
    // The label is checked and reserved in one locked section, before the backend is called. Two
    // requests for the same label cannot both pass, and the backend can already look the window up
    // through the handle while it creates it.
    std::lock_guard lock(inner_->mutex);
    if (inner_->closed) return core::fail("the application has ended");
    if (inner_->windows.contains(window_request.label) || inner_->webviews.contains(window_request.label))
      return core::fail(fmt::format("a window labelled `{}` already exists", window_request.label));
    inner_->windows.emplace(window_request.label, window);
    inner_->webviews.emplace(window_request.label, webview);
    backend = inner_->backend;
  }
  AppHandle self = *this;
  auto status = guarded([&] { return backend->create_window(self, *window, *webview); });
  if (!status) {
    // Undoes the reservation, so the label can be used again after a failure. The local pointers
    // still hold both objects, so nothing is destroyed under the lock.
    std::lock_guard lock(inner_->mutex);
    inner_->windows.erase(window_request.label);
    inner_->webviews.erase(window_request.label);
    return core::fail(fmt::format("failed to create window `{}`: {}", window_request.label, status.error()));
  }
  return webview;
}

// --- child web views ---------------------------------------------------------------------

struct AppHandle::ChildTarget {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<WebView> view;
};

// The common entry check of the operations on an existing child view: right thread, application
// still open, label known and naming a child. A window's own web view is refused here, which keeps
// navigate_view() or close_view() from acting on a main page.
core::Result<AppHandle::ChildTarget> AppHandle::child_target(std::string_view label) const {
  if (!inner_->queue->on_main_thread()) return core::fail("child web views are changed on the main thread only");
  std::lock_guard lock(inner_->mutex);
  if (inner_->closed) return core::fail("the application has ended");
  auto it = inner_->webviews.find(label);
  if (it == inner_->webviews.end() || !it->second->child())
    return core::fail(fmt::format("no child web view labelled `{}`", core::cut_for_echo(label)));
  return ChildTarget{inner_->backend, it->second};
}

core::Result<std::shared_ptr<WebView>> AppHandle::create_child_view(const ChildViewRequest& request) const {
  if (!inner_->queue->on_main_thread()) return core::fail("child web views are made on the main thread only");
  if (request.label.empty()) return core::fail("a web view needs a label");
  std::shared_ptr<Backend> backend;
  std::shared_ptr<WebView> view;
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->closed) return core::fail("the application has ended");
    auto parent = inner_->windows.find(request.parent);
    if (parent == inner_->windows.end())
      return core::fail(fmt::format("no window labelled `{}`", core::cut_for_echo(request.parent)));
    // Both maps are searched although only `webviews` gets the entry: windows and web views share
    // one set of labels.
    if (inner_->windows.contains(request.label) || inner_->webviews.contains(request.label))
      return core::fail(fmt::format("a web view labelled `{}` already exists", core::cut_for_echo(request.label)));
    // Starts with an empty URL and the child flag set. That flag is what child_target() accepts
    // and what makes emit() and emit_to() pass the view by.
    view = std::make_shared<WebView>(request.label, parent->second, "", true);
    inner_->webviews.emplace(request.label, view);
    backend = inner_->backend;
  }
  AppHandle self = *this;
  auto status = guarded([&] { return backend->create_child(self, *view, request); });
  if (!status) {
    std::lock_guard lock(inner_->mutex);
    // Without this the label would stay taken by a view the backend never made.
    inner_->webviews.erase(request.label);
    return core::fail(
        fmt::format("failed to create web view `{}`: {}", core::cut_for_echo(request.label), status.error()));
  }
  return view;
}

core::Status AppHandle::navigate_view(std::string_view label, const std::string& url) const {
  // TRY returns the error to the caller at once, so the backend is not called for a label that
  // failed the check. The operations below begin in the same way.
  auto target = TRY(child_target(label));
  return guarded([&] { return target.backend->navigate_child(*target.view, url); });
}

core::Status AppHandle::place_view(std::string_view label, const ViewBounds& bounds) const {
  auto target = TRY(child_target(label));
  return guarded([&] { return target.backend->place_child(*target.view, bounds); });
}

core::Status AppHandle::show_view(std::string_view label, bool visible) const {
  auto target = TRY(child_target(label));
  return guarded([&] { return target.backend->show_child(*target.view, visible); });
}

core::Status AppHandle::view_action(std::string_view label, ViewAction action) const {
  auto target = TRY(child_target(label));
  return guarded([&] { return target.backend->child_action(*target.view, action); });
}

core::Result<ViewSnapshot> AppHandle::view_snapshot(std::string_view label) const {
  auto target = TRY(child_target(label));
  // Starts as an error because a Result needs some value before the guarded call assigns it. Two
  // kinds of failure stay apart: an exception arrives in `status`, the backend's own error in
  // `snapshot`.
  core::Result<ViewSnapshot> snapshot = core::fail("no snapshot");
  auto status = guarded([&]() -> core::Status {
    snapshot = target.backend->child_snapshot(*target.view);
    return {};
  });
  if (!status) return core::fail(status.error());
  return snapshot;
}

core::Status AppHandle::close_view(std::string_view label) const {
  auto target = TRY(child_target(label));
  // If the backend fails, this returns before the entry is removed, so the view stays registered
  // and closing it can be tried again.
  TRY(guarded([&] { return target.backend->close_child(*target.view); }));
  std::shared_ptr<WebView> old;  // destroyed outside the lock
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->webviews.find(label);
  // The lookup is repeated because the lock was free during the backend call, in which the label
  // may have been removed or given to a new view. Comparing pointers makes sure that only the view
  // just closed is forgotten.
  if (it != inner_->webviews.end() && it->second == target.view) {
    old = std::move(it->second);
    inner_->webviews.erase(it);
  }
  return {};
}

core::Result<std::optional<WebStore>> AppHandle::view_store(std::string_view label) const {
  auto target = TRY(child_target(label));
  // The same pattern as in view_snapshot(): a placeholder error that the guarded call replaces.
  // Success with an empty optional is a valid answer and differs from an error.
  core::Result<std::optional<WebStore>> store = core::fail("no store");
  TRY(guarded([&]() -> core::Status {
    store = target.backend->child_store(*target.view);
    return {};
  }));
  return store;
}

core::Status AppHandle::add_view_script(std::string_view label, const UserScript& script) const {
  auto target = TRY(child_target(label));
  return guarded([&] { return target.backend->add_child_script(*target.view, script); });
}

core::Status AppHandle::add_view_message_handler(std::string_view label, const MessageHandler& handler) const {
  auto target = TRY(child_target(label));
  return guarded([&] { return target.backend->add_message_handler(*target.view, handler); });
}

core::Status AppHandle::evaluate_in_view(std::string_view label, const std::string& world, const std::string& script,
                                         std::function<void(bool)> done) const {
  auto target = TRY(child_target(label));
  return guarded([&] { return target.backend->evaluate_in_child(*target.view, world, script, std::move(done)); });
}

core::Status AppHandle::detach_view(std::string_view label) const {
  auto target = TRY(child_target(label));
  return guarded([&] { return target.backend->detach_child(*target.view); });
}

core::Status AppHandle::clear_web_store(const WebStore& store, std::function<void(core::Status)> done) const {
  // Does not go through child_target(), since a store need not belong to a view; the thread and
  // closed checks are therefore made here. A refusal is returned and `done` is not called by this
  // method.
  if (!inner_->queue->on_main_thread()) return core::fail("web stores are cleared on the main thread only");
  std::shared_ptr<Backend> backend;
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->closed) return core::fail("the application has ended");
    backend = inner_->backend;
  }
  return guarded([&] { return backend->clear_store(store, std::move(done)); });
}

core::Result<std::filesystem::path> AppHandle::app_config_dir() const {
  return shell::app_config_dir(context().identity.identifier);
}

core::Result<std::filesystem::path> AppHandle::app_log_dir() const {
  return shell::app_log_dir(context().identity.identifier);
}

core::MainQueue& AppHandle::main_queue() const { return *inner_->queue; }

bool AppHandle::apply_window_op(std::string_view label, WindowOp op, bool value) const {
  auto window = get_window(label);
  // The two lookups lock one after the other, not nested, because the mutex is not recursive. A
  // null from either one makes the result false without a backend call.
  auto backend = inner_->live_backend();
  return window && backend && backend->apply(*window, op, value);
}

void AppHandle::exit(int code) const {
  std::shared_ptr<Backend> backend;
  {
    std::lock_guard lock(inner_->mutex);
    // Later requests change nothing: after exit(2), a call of exit(0) still leaves 2 as the code.
    if (inner_->exiting) return;
    inner_->exiting = true;
    inner_->exit_code = code;
    backend = inner_->backend;
  }
  // Called outside the lock, as quit() may lead back into the handle. The pointer is null once
  // clear() has run, when there is no loop left to end.
  if (backend) backend->quit();
}

void AppHandle::request_restart() const {
  {
    std::lock_guard lock(inner_->mutex);
    // An exit already under way wins: after exit(3) a restart request is dropped, and run()
    // returns 3.
    if (inner_->exiting) return;
    inner_->restart = true;
  }
  exit(0);
}

std::vector<std::string> AppHandle::plugin_start_order() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->started;
}

void AppHandle::after_main_page_loaded(std::function<void()> fn) const {
  {
    std::lock_guard lock(inner_->mutex);
    if (inner_->closed) return;
    // Testing the flag and queueing happen under one lock, the same that main_page_loaded() holds
    // to set the flag and take the list. Work therefore lands either in the list before it is
    // taken or on the direct path below, and is not lost in between.
    if (!inner_->main_loaded) return inner_->after_load.push_back(std::move(fn));
  }
  // From another thread the work is posted; on the main thread it runs inside this very call, so
  // the caller must be ready for its effects before this returns.
  if (!inner_->queue->on_main_thread()) return inner_->queue->post(std::move(fn));
  auto status = guarded([&]() -> core::Status {
    fn();
    return {};
  });
  if (!status) std::fprintf(stderr, "shell: work after the page's load failed: %s\n", status.error().c_str());
}

void AppHandle::main_page_loaded() const {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(inner_->mutex);
    // Backends may report every load; just the first one gets past this point.
    if (inner_->main_loaded || inner_->closed) return;
    inner_->main_loaded = true;
    waiting.swap(inner_->after_load);
  }
  // Runs in the order of registration, without the lock. Since the flag is already set, work that
  // registers more work here has it run at once rather than added to this list. A failure is
  // reported and the rest goes on.
  for (auto& fn : waiting) {
    auto status = guarded([&]() -> core::Status {
      fn();
      return {};
    });
    if (!status) std::fprintf(stderr, "shell: work after the page's load failed: %s\n", status.error().c_str());
  }
}

void AppHandle::dispatch(Invoke call) const {
  const std::string& key = call.command;
  // The name is outside input: refusals quote a bounded part of it.
  const auto shown = [&key] { return core::cut_for_echo(key); };
  // The permission check below reads labels from the web view, so a call without one is refused
  // before anything else.
  if (!call.webview) return call.reply.reject("a call needs its calling web view");
  std::shared_ptr<Backend> backend = inner_->live_backend();
  if (!backend) return call.reply.reject("the application has ended");
  AppHandle self = *this;

  if (key.starts_with(kPluginPrefix)) {
    // For "plugin:foo|bar" the rest is "foo|bar" and the bar is at 3, which gives plugin "foo" and
    // command "bar". These are views into the call's own string, so they hold only while that
    // string is unchanged.
    const std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    const std::string_view plugin = rest.substr(0, bar);
    const std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);

    config::CallerContext caller;
    // Set for remote pages only; the permission set is thus given a URL exactly when the call did
    // not come from a local page.
    if (!call.origin.local) caller.remote_url = call.origin.url;
    caller.window_label = call.webview->window()->label();
    caller.webview_label = call.webview->label();
    // Comes before the plugin lookup, so a page without the permission gets the same answer
    // whether or not the plugin exists. A key without a bar names no command and is refused here
    // too.
    if (bar == std::string_view::npos || !context().permissions.admits(key, caller))
      return call.reply.reject(fmt::format("{} not allowed for this page", shown()));

    // Core groups are tested first, so a plugin added under a core group's name does not receive
    // calls.
    if (detail::is_core_group(plugin)) {
      auto status = guarded([&]() -> core::Status {
        detail::run_core_command(self, *backend, rest, call);
        return {};
      });
      if (!status) call.reply.reject(fmt::format("{} failed: {}", shown(), status.error()));
      return;
    }
    std::shared_ptr<Plugin> target;
    {
      std::lock_guard lock(inner_->mutex);
      for (const auto& p : inner_->plugins)
        if (p->name() == plugin) target = p;
    }
    if (!target) return call.reply.reject(fmt::format("plugin {} not found", core::cut_for_echo(plugin)));
    auto status = guarded([&]() -> core::Status {
      target->invoke(self, command, call);
      return {};
    });
    if (!status) call.reply.reject(fmt::format("{} failed: {}", shown(), status.error()));
    return;
  }

  // The application's own commands are for the program's own pages only.
  if (!call.origin.local)
    return call.reply.reject(fmt::format("Command {} is not allowed for remote pages", shown()));

  InvokeHandler handler;
  {
    std::lock_guard lock(inner_->mutex);
    // Copied so that it runs without the lock and stays valid even if clear() drops the stored
    // one.
    handler = inner_->handler;
  }
  // A handler that takes the call may move it into a task; it is answered here only when the
  // handler left it (not found, or failed before taking its reply).
  bool taken = false;
  auto status = guarded([&]() -> core::Status {
    // An unset handler leaves `taken` false, so the call is answered with "not found" like an
    // unknown command.
    taken = handler && handler(self, call);
    return {};
  });
  if (!status) return call.reply.reject(fmt::format("Command {} failed: {}", shown(), status.error()));
  if (!taken) call.reply.reject(fmt::format("Command {} not found", shown()));
}

// ---------------------------------------------------------------------------------------------

App::App(AppHandle handle) : handle_(std::move(handle)) {}
// A moved-from App has a null inner_, which shutdown() tests, so destroying it does not end the
// application that was moved on.
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() { shutdown(); }

// Runs at the end of run() and again from the destructor, so both steps must put up with a second
// call. The queue is stopped before the state that posted work may rely on is dropped.
void App::shutdown() {
  if (!handle_.inner_) return;
  handle_.inner_->queue->stop();
  handle_.inner_->clear();
}

int App::run() {
  auto& inner = *handle_.inner_;
  std::shared_ptr<Backend> backend = inner.live_backend();
  // The state is closed after the first run, so calling run() again returns 1 instead of starting
  // a second loop.
  if (!backend) return 1;
  inner.queue->bind_current_thread();

  // Handed to the backend, which calls it once its loop can create windows. It captures locals of
  // run() by reference and is valid only while backend->run() is active.
  auto ready = [this, &inner, &backend] {
    const config::MainWindowSettings& window = handle_.context().config.window;
    core::Status status;
    if (window.create) {
      auto created = handle_.create_window(request_of(window));
      if (!created) status = core::fail(created.error());
    }
    // The setup hook runs only if the window was created or none was asked for, so it can count on
    // a configured window being there.
    if (status) {
      SetupHook setup;
      {
        std::lock_guard lock(inner.mutex);
        setup = inner.setup;
      }
      if (setup) status = guarded([&] { return setup(handle_); });
    }
    if (!status) {
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
      // Goes through exit() so that the loop ends in the usual way. The code is 101 unless an
      // earlier exit request has already set another.
      handle_.exit(101);
      return;
    }
    // A backend that loads no pages would never report a finished load, and work held by
    // after_main_page_loaded() would wait for ever, so the load is declared done here.
    if (!backend->loads_pages()) handle_.main_page_loaded();
  };
  backend->run(handle_, ready);

  int code;
  bool restart;
  {
    // Locked because exit() may be called from other threads. With no exit request the initial
    // values stand, giving code 0 and no restart.
    std::lock_guard lock(inner.mutex);
    code = inner.exit_code;
    restart = inner.restart;
  }
  // Drops this function's own reference first; otherwise the backend would outlive the clean-up in
  // shutdown() and, on a restart, still exist when the program is replaced.
  backend.reset();
  shutdown();
  if (!restart) return code;

  // A successful exec replaces the process without flushing its buffers, so output not written by
  // now would be lost.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not grow or go away before the exec.
  // They are collected once the vector is complete, since growing it could move short strings.
  for (auto& a : args) argv.push_back(a.data());
  // execv finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  const std::string program = inner.executable.empty() ? "/proc/self/exe" : inner.executable.string();
  ::execv(program.c_str(), argv.data());
  // Reached only on failure, since execv does not return when it succeeds.
  std::perror("shell: restart failed");
  return 1;
}

// ---------------------------------------------------------------------------------------------

Builder::Builder(config::StartupContext context) : inner_(std::make_shared<AppHandle::Inner>()) {
  inner_->context = std::make_shared<const config::StartupContext>(std::move(context));
}
Builder::Builder(Builder&&) noexcept = default;
// Has work only when build() did not take the state, for instance because it was never called or
// got no backend. Plugins that hold handles are then released as in a normal shutdown.
Builder::~Builder() {
  if (inner_) inner_->clear();
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // No lock in the setters: until build() makes the first handle, the builder alone can reach this
  // state.
  inner_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  inner_->handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook setup) {
  inner_->setup = std::move(setup);
  return *this;
}

Builder& Builder::main_queue(core::MainQueue& queue) {
  inner_->queue = &queue;
  return *this;
}

core::Result<App> Builder::build(std::unique_ptr<Backend> backend) {
  if (!backend) return core::fail("no window backend");
  // Uses the builder up: inner_ is null from here, so no setter or second build() may follow. A
  // missing backend is refused before this, which leaves the builder whole.
  auto inner = std::move(inner_);
  inner->backend = std::move(backend);
  inner->queue->bind_current_thread();
  std::error_code no_link;
  // The error code form does not throw. If the link cannot be read, the path stays empty and run()
  // falls back to /proc/self/exe.
  inner->executable = std::filesystem::read_symlink("/proc/self/exe", no_link);
  AppHandle handle(inner);
  App app(handle);  // from here on, a failure cleans up through ~App

  std::vector<std::shared_ptr<Plugin>> plugins = inner->plugins;
  // Compares each pair once, for three plugins 1-0, 2-0 and 2-1. It is done before the first
  // start, so a duplicate name fails the build with no plugin running.
  for (std::size_t i = 0; i < plugins.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (plugins[i]->name() == plugins[j]->name())
        return core::fail(fmt::format("plugin {} added twice", plugins[i]->name()));
  // Starts them one at a time in the order added, so a plugin can use state that an earlier one
  // registered. The first failure returns, and ~App then drops the plugins, including those not
  // yet started.
  for (const auto& plugin : plugins) {
    std::string name = plugin->name();
    auto status = guarded([&] { return plugin->start(handle); });
    if (!status)
      return core::fail(fmt::format("plugin {} failed to start: {}", name, status.error()));
    // Taken after start() has returned, since a plugin may use the handle while it starts. Only
    // plugins that started are listed.
    std::lock_guard lock(inner->mutex);
    inner->started.push_back(std::move(name));
  }
  return app;
}

}  // namespace shell
