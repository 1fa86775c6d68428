/*
 * Drives the commands through the router as a caller would, with fakes in place of the desktop.
 * Harness lives as long as the process, while each ControlTest builds its own fakes and clock and
 * installs them in SetUp. Work posted to the main thread runs only when a test pumps it, either
 * directly or through wait_for. Results are then read from the call's outcome, the audit log, the
 * recorded events or the fakes.
 */
#pragma once
// One application for the whole test program (the handle is set once per process) with the
// computer-use commands routed, and a made-up desktop: "Notes" in front with a search field
// and an "Apply" button, both permissions granted, the global stop registered, two screens.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "computer_use/audit.h"
#include "computer_use/commands.h"
#include "computer_use/settings.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"
#include "core/json.h"
#include "dispatch/router.h"
#include "platform/testing/fake_desktop.h"
#include "platform/testing/fakes.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"

namespace computer_use::testing {

struct Harness {
  // Declared before app, whose handler uses it, so the router exists before the application is
  // built.
  dispatch::Router router{commands()};
  shelltest::TestApp app{[this](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};

  static Harness& get() {
    // Never deleted, so the handle given to set_app_handle stays good until the process ends.
    static auto* h = new Harness();  // built on the test program's main thread
    return *h;
  }

 private:
  Harness() {
    app.view("main");
    set_app_handle(app.handle());
    set_global_stop_available(true);
  }
};

// Time moves only when the code under test sleeps or a test advances it.
struct ManualClock {
  // Shared with the functions timing() hands out, so the counter lives on in any copy of them
  // after this clock is gone.
  std::shared_ptr<std::atomic<Timing::Clock::rep>> ticks = std::make_shared<std::atomic<Timing::Clock::rep>>(0);
  Timing timing() {
    Timing t;
    // Returns at once and only moves the counter: after a sleep of 50 ms, now() is 50 ms later
    // although no real time was spent.
    t.sleep = [ticks = ticks](std::chrono::milliseconds d) { ticks->fetch_add(Timing::Clock::duration(d).count()); };
    t.now = [ticks = ticks] { return Timing::Clock::time_point(Timing::Clock::duration(ticks->load())); };
    return t;
  }
  void advance(std::chrono::milliseconds d) { ticks->fetch_add(Timing::Clock::duration(d).count()); }
};

// The fakes are members, and the test framework makes a new fixture object for each test, so
// changes to an element or a permission do not carry over.
class ControlTest : public testsupport::IsolatedTest {
 protected:
  static constexpr pid_t kNotes = 100;
  static constexpr pid_t kOther = 300;

  void SetUp() override {
    harness.app.rec->honour_ops = true;
    ws->set_frontmost(platform::RunningApp{kNotes, "com.example.notes", "Notes"});
    ws->set_running({{kNotes, "com.example.notes", "Notes"}, {kOther, "com.example.other", "Other"}});
    app_element->facts("AXApplication");
    window->facts("AXWindow", "AXStandardWindow", "Notes").frame({0, 0, 800, 600});
    field->facts("AXTextField", "", "Search").frame({20, 40, 200, 24});
    button->facts("AXButton", "", "Apply").frame({400, 80, 30, 20});
    app_element->add_child(window);
    window->add_child(field).add_child(button);
    app_element->set("AXFocusedWindow", platform::AxRef(window)).set("AXFocusedUIElement", platform::AxRef(field));
    ax->system()->set("AXFocusedUIElement", platform::AxRef(field));
    ax->add_application(kNotes, app_element);
    // The hit areas repeat the frames set above and must be changed along with them. A click at
    // (415, 90), the middle of the button, finds the button.
    ax->add_hit({400, 80, 30, 20}, button);
    ax->add_hit({20, 40, 200, 24}, field);
    // The second screen starts at x = 1920, where the first one ends.
    indicator->set_screens({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
    // Fakes created inline here are out of the tests' reach; those a test needs to script or
    // inspect are members.
    set_services({.accessibility = ax, .workspace = ws, .windows = std::make_shared<platform::FakeWindowList>(),
                  .cursor = std::make_shared<platform::FakeCursor>(), .permissions = permissions, .input = input,
                  .launcher = std::make_shared<platform::FakeAppLauncher>(), .settings_panes = settings_panes,
                  .capture = nullptr,
                  .indicator = indicator});
    set_timing(clock.timing());
    // Stops what an earlier test may have left, now that the new services and clock are in place.
    // The pump then runs what was posted, and the log is removed last so that records from this
    // clean-up go with it.
    stop_now();
    pump();
    std::filesystem::remove(log_path());  // each test reads only its own records
  }
  void TearDown() override {
    // The stop and the pump come first, while this test's fakes and clock are still installed;
    // only then are both replaced by empty ones.
    stop_now();
    pump();
    set_timing({});
    set_services({});
  }

  shelltest::Outcome call(std::string command, core::Json args = core::Json::object()) {
    return harness.app.call(std::move(command), std::move(args));
  }
  // Runs what was posted to the main thread.
  void pump() { harness.app.handle().main_queue().run_pending(); }

  // "kind/outcome" of every audit record, oldest first.
  static std::vector<std::string> records() {
    std::vector<std::string> out;
    auto lines = read_log(kMaxReadLimit);
    if (!lines) return out;
    // read_log gives the newest first, so the walk goes backwards. Only the newest 1000 records
    // are seen, and a failed read looks like an empty log.
    for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
      auto record = core::Json::parse(*it);
      out.push_back(record["kind"].get<std::string>() + "/" + record["outcome"].get<std::string>());
    }
    return out;
  }
  // Waits (pumping the main thread) until `done` holds, for at most ten seconds.
  template <class F>
  bool wait_for(F done) {
    // Real time, because the manual clock stands still while a test waits and the deadline would
    // never come.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Without this, a condition that depends on work posted to the main thread could not come
      // true, since this thread is the one waiting.
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Returns copies of the payloads, so the list does not change if more events arrive or
  // clear_events is called.
  std::vector<core::OrderedJson> events(std::string_view name) {
    std::vector<core::OrderedJson> out;
    for (auto& e : harness.app.rec->events_named(name)) out.push_back(e.payload);
    return out;
  }
  void clear_events() {
    // The list is touched directly here, so the recorder's mutex has to be held against events
    // added from another thread.
    std::lock_guard lock(harness.app.rec->mutex);
    harness.app.rec->events.clear();
  }

  // Must stay ahead of indicator, whose initializer takes the main queue from it; members are
  // initialized in the order of declaration.
  Harness& harness = Harness::get();
  std::shared_ptr<platform::FakeAccessibility> ax = std::make_shared<platform::FakeAccessibility>();
  std::shared_ptr<platform::FakeWorkspace> ws = std::make_shared<platform::FakeWorkspace>();
  std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
  std::shared_ptr<platform::FakeInput> input = std::make_shared<platform::FakeInput>();
  std::shared_ptr<platform::FakeSettingsPanes> settings_panes = std::make_shared<platform::FakeSettingsPanes>();
  std::shared_ptr<platform::FakeStopIndicator> indicator =
      std::make_shared<platform::FakeStopIndicator>(harness.app.handle().main_queue());
  ManualClock clock;
  std::shared_ptr<platform::FakeAxElement> app_element = platform::FakeAxElement::make("app", kNotes),
                                           window = platform::FakeAxElement::make("window", kNotes),
                                           field = platform::FakeAxElement::make("field", kNotes),
                                           button = platform::FakeAxElement::make("button", kNotes);
};

}  // namespace computer_use::testing
