#pragma once
// An in-memory window backend for tests of the shell and of everything that runs under it:
// it records created windows and delivered events, and runs the main-thread queue as its loop.

#include <atomic>
#include <optional>
#include <stdexcept>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/main_queue.h"
#include "shell/app.h"
#include "shell/recorded_child.h"

namespace shelltest {

using shell::App;
using shell::AppHandle;
using shell::Backend;
using shell::Event;
using shell::InvokeHandler;
using shell::Origin;
using shell::Plugin;
using shell::WebView;
using shell::Window;
using shell::WindowOp;

// What the backend saw.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, Event>> events;  // (web view label, event)
  std::vector<std::string> created;
  bool honour_ops = true;
  // Child web views by label, as the backend keeps them (main thread); closed ones are gone.
  std::map<std::string, std::shared_ptr<shell::RecordedChild>, std::less<>> children;
  // Runs on the main thread before each child snapshot; an error is the snapshot's.
  std::function<core::Status()> before_snapshot;
  // Stores asked to be cleared, in order; the answer to each (none: never answered). Unset:
  // each is cleared at once.
  std::vector<shell::WebStore> cleared;
  std::function<std::optional<core::Status>(const shell::WebStore&)> on_clear;

  std::vector<Event> events_named(std::string_view name);
  std::shared_ptr<shell::RecordedChild> child(std::string_view label);
};

class TestBackend : public Backend {
 public:
  explicit TestBackend(std::shared_ptr<Recorded> rec) : rec_(std::move(rec)) {}
  ~TestBackend() override;
  core::Status create_window(AppHandle& app, Window& window, WebView& webview) override;
  void deliver_event(const WebView& webview, const Event& event) override;
  bool apply(Window& window, WindowOp op, bool value) override;
  void run(AppHandle& app, const std::function<void()>& ready) override;
  void quit() override;

  core::Status create_child(AppHandle& app, WebView& view, const shell::ChildViewRequest& request) override;
  core::Status navigate_child(WebView& view, const std::string& url) override;
  core::Status place_child(WebView& view, const shell::ViewBounds& bounds) override;
  core::Status show_child(WebView& view, bool visible) override;
  core::Status child_action(WebView& view, shell::ViewAction action) override;
  core::Result<shell::ViewSnapshot> child_snapshot(WebView& view) override;
  core::Status close_child(WebView& view) override;
  core::Result<std::optional<shell::WebStore>> child_store(WebView& view) override;
  core::Status add_child_script(WebView& view, const shell::UserScript& script) override;
  core::Status add_message_handler(WebView& view, const shell::MessageHandler& handler) override;
  core::Status evaluate_in_child(WebView& view, const std::string& world, const std::string& script,
                                 std::function<void(bool)> done) override;
  core::Status detach_child(WebView& view) override;
  core::Status clear_store(const shell::WebStore& store, std::function<void(core::Status)> done) override;

 private:
  core::Result<std::shared_ptr<shell::RecordedChild>> find_child(const WebView& view);
  std::shared_ptr<Recorded> rec_;
  std::atomic<bool> quitting_{false};
  std::atomic<core::MainQueue*> queue_{nullptr};
};

// The answer a call got.
struct Outcome {
  bool answered = false;
  bool ok = false;
  core::OrderedJson value;
};

// An application over TestBackend with a private main-thread queue, built on the calling
// thread, which then counts as the main thread, with its page loaded. The context comes from a
// two-file front end.
class TestApp {
 public:
  explicit TestApp(InvokeHandler handler = {}, std::vector<std::unique_ptr<Plugin>> plugins = {});
  ~TestApp();

  AppHandle& handle() { return app_->handle(); }
  // The web view of that label, created (in a window of the same label) on first use.
  std::shared_ptr<WebView> view(const std::string& label);
  // Dispatches a call as the page in `label` and runs the main queue until it is answered or
  // `wait` has passed.
  Outcome call(std::string command, core::Json args = core::Json::object(), const std::string& label = "main",
               Origin origin = {}, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Runs the main queue until `done` is true or `wait` has passed; answers `done()`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::seconds(10));

  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();

 private:
  core::MainQueue queue_;
  std::optional<App> app_;
};

}  // namespace shelltest
