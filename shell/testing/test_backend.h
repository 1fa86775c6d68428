#pragma once
// An in-memory window backend for tests of the shell and of everything that runs under it:
// it records created windows and delivered events, and runs the main-thread queue as its loop.

#include <atomic>
#include <optional>
#include <stdexcept>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/main_queue.h"
#include "shell/app.h"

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

  std::vector<Event> events_named(std::string_view name);
};

class TestBackend : public Backend {
 public:
  explicit TestBackend(std::shared_ptr<Recorded> rec) : rec_(std::move(rec)) {}
  core::Status create_window(AppHandle& app, Window& window, WebView& webview) override;
  void deliver_event(const WebView& webview, const Event& event) override;
  bool apply(Window& window, WindowOp op, bool value) override;
  void run(AppHandle& app, const std::function<void()>& ready) override;
  void quit() override;

 private:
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

  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();

 private:
  core::MainQueue queue_;
  std::optional<App> app_;
};

}  // namespace shelltest
