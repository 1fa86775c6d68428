/*
 * Runs a shell application without windows, so tests can dispatch calls and inspect the effects.
 * TestBackend writes what it is asked to do into a shared Recorded, which also holds the switches
 * and hooks that tests use to steer it; TestApp keeps the same object. Child view operations look
 * up a RecordedChild by label and forward to it. TestApp has no running loop: call() and
 * run_until() pump the main queue themselves, so main-thread work advances only while a test is
 * inside one of them.
 */
#include "shell/testing/test_backend.h"

#include <condition_variable>
#include <thread>

#include "config/context.h"

namespace config {
// The front end from which TestApp's constructor builds its context.
const AssetTable& shell_testdata_assets();
}

namespace shelltest {

using shell::Builder;
using shell::Invoke;
using shell::Reply;
using shell::WindowRequest;
using shell::WindowState;
using shell::kLocalOrigin;

// Returns copies, so the caller can examine them without the lock while further events are
// recorded. The label is dropped, and events of all web views are mixed in delivery order.
std::vector<Event> Recorded::events_named(std::string_view name) {
  std::lock_guard lock(mutex);
  std::vector<Event> out;
  for (const auto& [label, event] : events)
    if (event.name == name) out.push_back(event);
  return out;
}

// The shared pointer keeps the child usable even if it is closed afterwards; an unknown label
// gives null.
std::shared_ptr<shell::RecordedChild> Recorded::child(std::string_view label) {
  std::lock_guard lock(mutex);
  auto it = children.find(label);
  return it == children.end() ? nullptr : it->second;
}

// gone is declared before the lock and so destroyed after it: the children are released with the
// mutex free, and their destructors can lead back to code that takes it.
TestBackend::~TestBackend() {
  // Their handlers may hold the application handle, which holds this backend.
  std::map<std::string, std::shared_ptr<shell::RecordedChild>, std::less<>> gone;
  std::lock_guard lock(rec_->mutex);
  gone.swap(rec_->children);
}

core::Status TestBackend::create_window(AppHandle&, Window& window, WebView&) {
  std::lock_guard lock(rec_->mutex);
  rec_->created.push_back(window.label());
  return {};
}

void TestBackend::deliver_event(const WebView& webview, const Event& event) {
  std::lock_guard lock(rec_->mutex);
  rec_->events.emplace_back(webview.label(), event);
}

// With honour_ops off, this reports failure and leaves the window state alone. Only set_fullscreen
// uses value; the other operations each have one fixed result.
bool TestBackend::apply(Window& window, WindowOp op, bool value) {
  if (!rec_->honour_ops) return false;
  WindowState s = window.state();
  switch (op) {
    case WindowOp::set_fullscreen: s.fullscreen = value; break;
    case WindowOp::show: s.visible = true; break;
    case WindowOp::set_focus: s.focused = true; break;
    case WindowOp::unminimize: s.minimized = false; break;
  }
  window.set_state(s);
  return true;
}

void TestBackend::run(AppHandle& app, const std::function<void()>& ready) {
  // The queue is published before quitting_ is tested, while quit() sets the flag before reading
  // the queue. Whichever order the two run in, either quit() finds the queue to stop or this
  // method sees the flag.
  queue_ = &app.main_queue();
  if (quitting_) return;
  ready();
  // ready() may itself call quit(), so the flag is tested again before the loop is entered.
  if (!quitting_) queue_.load()->run_until_stopped();
}

// Takes the record's mutex inside child(), so callers must not hold it already: a std::mutex
// cannot be locked twice by one thread.
core::Result<std::shared_ptr<shell::RecordedChild>> TestBackend::find_child(const WebView& view) {
  auto child = rec_->child(view.label());
  if (!child) return core::fail("the test backend has no such child");
  return child;
}

// The shell must have registered the web view under this label beforehand, since the child is
// built around it.
core::Status TestBackend::create_child(AppHandle& app, WebView&, const shell::ChildViewRequest& request) {
  auto view = app.get_webview(request.label);
  if (!view) return core::fail("the child is not registered");
  if (!rec_->honour_ops) return core::fail("the test backend refuses child views");
  auto child = std::make_shared<shell::RecordedChild>(view, request);
  {
    // The child is recorded before its first navigation, so handlers can find it by label. The
    // scope ends the lock first, because those handlers run synchronously and may use the backend.
    std::lock_guard lock(rec_->mutex);
    rec_->children[request.label] = child;
    rec_->created.push_back(request.label);
  }
  child->navigate({request.url, false, false, false});
  return {};
}

core::Status TestBackend::navigate_child(WebView& view, const std::string& url) {
  // The navigation handler's refusal is not reported: the status is a success whenever the child
  // exists.
  TRY(find_child(view))->navigate({url, false, false, false});
  return {};
}

core::Status TestBackend::place_child(WebView& view, const shell::ViewBounds& bounds) {
  TRY(find_child(view))->bounds = bounds;
  return {};
}

core::Status TestBackend::show_child(WebView& view, bool visible) {
  TRY(find_child(view))->visible = visible;
  return {};
}

core::Status TestBackend::child_action(WebView& view, shell::ViewAction action) {
  TRY(find_child(view))->act(action);
  return {};
}

core::Result<shell::ViewSnapshot> TestBackend::child_snapshot(WebView& view) {
  auto child = TRY(find_child(view));
  // The hook runs after the lookup, so a missing child fails without calling it. child holds a
  // reference, so the snapshot still works if the hook closes the view.
  if (rec_->before_snapshot) TRY(rec_->before_snapshot());
  return child->snapshot();
}

core::Status TestBackend::close_child(WebView& view) {
  // The lookup makes closing an unknown or already closed child an error; it must finish before
  // the lock below is taken.
  TRY(find_child(view));
  std::lock_guard lock(rec_->mutex);
  rec_->children.erase(view.label());
  return {};
}

core::Result<std::optional<shell::WebStore>> TestBackend::child_store(WebView& view) {
  return TRY(find_child(view))->request().store;
}

core::Status TestBackend::add_child_script(WebView& view, const shell::UserScript& script) {
  TRY(find_child(view))->add_script(script);
  return {};
}

core::Status TestBackend::add_message_handler(WebView& view, const shell::MessageHandler& handler) {
  TRY(find_child(view))->add_handler(handler);
  return {};
}

core::Status TestBackend::evaluate_in_child(WebView& view, const std::string& world, const std::string& script,
                                            std::function<void(bool)> done) {
  TRY(find_child(view))->evaluate(world, script, std::move(done));
  return {};
}

core::Status TestBackend::detach_child(WebView& view) {
  TRY(find_child(view))->detach();
  return {};
}

core::Status TestBackend::clear_store(const shell::WebStore& store, std::function<void(core::Status)> done) {
  std::function<std::optional<core::Status>(const shell::WebStore&)> answer;
  {
    std::lock_guard lock(rec_->mutex);
    rec_->cleared.push_back(store);
    // The hook is copied under the lock and called outside it, so it may inspect the record
    // itself.
    answer = rec_->on_clear;
  }
  std::optional<core::Status> outcome = answer ? answer(store) : std::optional<core::Status>(core::Status{});
  // The clearing result travels through done, while the returned status only says the request was
  // accepted. If the hook gives no outcome, done is not called and the caller sees a clear that
  // stays pending.
  if (outcome) done(std::move(*outcome));
  return {};
}

void TestBackend::quit() {
  quitting_ = true;
  if (auto* q = queue_.load()) q->stop();
}

// A failed build throws, since a constructor has no result to return. queue_ is declared before
// app_, so the application is destroyed before the queue it was given.
TestApp::TestApp(InvokeHandler handler, std::vector<std::unique_ptr<Plugin>> plugins) {
  Builder builder(config::build_context(config::shell_testdata_assets()));
  builder.main_queue(queue_);
  for (auto& p : plugins) builder.plugin(std::move(p));
  if (handler) builder.invoke_handler(std::move(handler));
  auto built = builder.build(std::make_unique<TestBackend>(rec));
  if (!built) throw std::runtime_error("test application did not build: " + built.error());
  app_.emplace(std::move(*built));
  // No loop runs the ready step here: the page counts as loaded from the start.
  app_->handle().main_page_loaded();
}

TestApp::~TestApp() = default;

// Must not be used for a label whose window cannot be created, as that throws instead of returning
// null.
std::shared_ptr<WebView> TestApp::view(const std::string& label) {
  if (auto v = handle().get_webview(label)) return v;
  WindowRequest window_request;
  window_request.label = label;
  window_request.url = std::string(kLocalOrigin) + "/index.html";
  window_request.title = label;
  auto created = handle().create_window(window_request);
  if (!created) throw std::runtime_error("test window not created: " + created.error());
  return *created;
}

Outcome TestApp::call(std::string command, core::Json args, const std::string& label, Origin origin,
                      std::chrono::milliseconds wait) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    Outcome outcome;
  };
  // Shared with the reply, so an answer that arrives after the wait has expired still writes to
  // live memory.
  auto slot = std::make_shared<Slot>();
  Invoke invoke{std::move(command), std::move(args), false, view(label), std::move(origin),
                Reply([slot](bool ok, core::OrderedJson v) {
                  {
                    std::lock_guard lock(slot->mutex);
                    slot->outcome = {true, ok, std::move(v)};
                  }
                  slot->done.notify_all();
                })};
  handle().dispatch(std::move(invoke));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(slot->mutex);
  // The mutex is released while the queue runs because a reply may be delivered on this very
  // thread and needs it. The 5 ms limit on the wait brings the loop back to the queue, as newly
  // posted work does not signal the condition variable.
  while (!slot->outcome.answered && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    queue_.run_pending();  // replies of main-thread work land here
    lock.lock();
    slot->done.wait_for(lock, std::chrono::milliseconds(5));
  }
  // After a timeout, answered is still false, which distinguishes a missing answer from a rejected
  // call.
  return slot->outcome;
}

bool TestApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    queue_.run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Asked once more, so a condition met by the last round of work counts even when the deadline
  // has passed. done may therefore be called again after it returned true and should tolerate
  // that.
  return done();
}

}  // namespace shelltest
