/*
 * Runs the whole start-up in process, with a backend that opens no real event loop and hot keys
 * that a test can press or make fail. A test sets the fixture's fields, calls run() with inputs(),
 * then looks at the exit status, the captured errors, the log and what the backend recorded. The
 * backend belongs to the application, so it reports through references and shared objects held by
 * the fixture.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "computer_use/state.h"
#include "config/assets.h"
#include "platform/testing/fakes.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"

namespace app {
namespace {

// Runs the ready routine, then `during_loop` on the main thread, and ends the loop.
class ReadyOnlyBackend : public shelltest::TestBackend {
 public:
  ReadyOnlyBackend(std::shared_ptr<shelltest::Recorded> rec, std::function<void()> during, std::size_t& windows)
      : TestBackend(std::move(rec)), during_loop(std::move(during)), windows_at_ready(windows) {}
  // Calling ready() first matters: the main window and the setup step must be done before windows
  // are counted and during_loop presses keys. Returning ends the loop, and with it run().
  void run(shell::AppHandle& app, const std::function<void()>& ready) override {
    ready();
    windows_at_ready = app.windows().size();
    if (during_loop) during_loop();
    app.main_queue().run_pending();
  }
  std::function<void()> during_loop;
  // Refers to the fixture's counter, so the number is still there once run() has returned and the
  // backend is gone.
  std::size_t& windows_at_ready;
};

class RunTest : public testsupport::IsolatedTest {
 protected:
  // An empty build function makes run() fall back to the real context builder.
  RunInputs inputs(std::function<config::StartupContext(const config::AssetTable&)> build = {}) {
    RunInputs in;
    in.assets = &config::frontend_assets();
    in.build_context = std::move(build);
    in.platform = default_platform_services();
    in.platform.hotkeys = hotkeys;
    in.errors = &errors;
    // Reads during_loop when run() calls it, not when inputs() is called, so a test must set
    // during_loop before run() gets that far.
    in.make_backend = [this] {
      backend_built = true;
      return std::make_unique<ReadyOnlyBackend>(rec, during_loop, windows_at_ready);
    };
    return in;
  }

  std::string log_text() const {
    std::ifstream in(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::shared_ptr<platform::FakeHotKeys> hotkeys = std::make_shared<platform::FakeHotKeys>();
  std::shared_ptr<shelltest::Recorded> rec = std::make_shared<shelltest::Recorded>();
  bool backend_built = false;
  std::size_t windows_at_ready = 0;
  std::function<void()> during_loop;
  std::ostringstream errors;
};

TEST_F(RunTest, AnIdentifierOtherThanTheEditionsStopsWith101BeforeAnyWindow) {
  // A different case, an extra final dot and a missing last letter: the comparison has to be
  // exact, not by prefix or ignoring case.
  for (const char* configured : {"com.velmarix.Tolvekos", "com.velmarix.tolvekos.", "com.velmarix.tolveko"}) {
    errors.str("");
    auto changed = [configured](const config::AssetTable& table) {
      auto context = config::build_context(table);
      context.config.package.identifier = configured;
      return context;
    };
    EXPECT_EQ(run(inputs(changed)), kStartupFailure) << configured;
    // Never reset between rounds, so a backend built for any of the three identifiers fails this
    // check.
    EXPECT_FALSE(backend_built) << "the application was built";
    EXPECT_NE(errors.str().find(configured), std::string::npos) << errors.str();
    // The closing quote makes this match the edition's line only: the configured name with the
    // extra dot is printed with the dot before its quote.
    EXPECT_NE(errors.str().find("com.velmarix.tolvekos\""), std::string::npos) << errors.str();
  }
  EXPECT_FALSE(std::filesystem::exists(env.home() / "Library"));  // no log line either
}

TEST_F(RunTest, AFaultWhileBuildingTheContextStopsWith101) {
  // Thrown on the context thread, so this also shows that the fault crosses back to run() as a
  // status instead of ending the process.
  auto faulty = [](const config::AssetTable&) -> config::StartupContext { throw std::runtime_error("no memory"); };
  EXPECT_EQ(run(inputs(faulty)), kStartupFailure);
  EXPECT_NE(errors.str().find("the generated start-up context failed during its creation"), std::string::npos);
  EXPECT_FALSE(backend_built);
}

TEST_F(RunTest, PluginsStartInOrderThenMainThenSetup) {
  ASSERT_EQ(run(inputs()), 0) << errors.str();
  ASSERT_TRUE(backend_built);
  // The setup step stores this handle, so having one proves the step ran, and it gives access to
  // the application after run() has returned.
  auto app = computer_use::app_handle();
  ASSERT_TRUE(app) << "the setup step did not run";
  EXPECT_EQ(app->plugin_start_order(),
            (std::vector<std::string>{"deep-link", "shell", "updater", "process", "notification", "autostart",
                                      "global-shortcut"}));
  EXPECT_EQ(rec->created, std::vector<std::string>{"main"});
  // Counted right after ready(), so the window existed before the loop did any work.
  EXPECT_EQ(windows_at_ready, 1u);
  EXPECT_TRUE(computer_use::global_stop_available());
  EXPECT_NE(log_text().find("[app] start v0.1.37\n"), std::string::npos) << log_text();
}

TEST_F(RunTest, WithoutTheGlobalShortcutTrustStaysDisabled) {
  // A refused registration must not stop the program: run() still returns 0, and only the trust
  // that depends on Stop is withheld.
  hotkeys->fail_with("no global grab here");
  ASSERT_EQ(run(inputs()), 0) << errors.str();
  EXPECT_FALSE(computer_use::global_stop_available());
  EXPECT_NE(log_text().find("[computer-use] global Stop unavailable; trust disabled\n"), std::string::npos);
}

TEST_F(RunTest, EveryPressOfTheStopShortcutStopsComputerUse) {
  std::vector<std::uint64_t> epochs;
  during_loop = [&] {
    const auto stop = platform::Shortcut::global_stop();
    const platform::Shortcut with_shift{platform::Modifiers::command | platform::Modifiers::shift,
                                        platform::Key::escape};
    // Four readings of the stop counter: at the start, after a release, after two presses and
    // after the shifted key. Starting from 5 they would be 5, 5, 7, 7.
    epochs.push_back(computer_use::epoch());
    hotkeys->fire(stop, platform::KeyState::released);
    epochs.push_back(computer_use::epoch());
    hotkeys->fire(stop, platform::KeyState::pressed);
    hotkeys->fire(stop, platform::KeyState::pressed);
    epochs.push_back(computer_use::epoch());
    // Nothing is registered for the shifted combination, so the fake finds no receiver and says
    // so.
    EXPECT_FALSE(hotkeys->fire(with_shift, platform::KeyState::pressed));
    epochs.push_back(computer_use::epoch());
  };
  ASSERT_EQ(run(inputs()), 0) << errors.str();
  ASSERT_EQ(epochs.size(), 4u);
  EXPECT_EQ(epochs[1], epochs[0]);      // a release does nothing
  EXPECT_EQ(epochs[2], epochs[0] + 2);  // one stop per press, also while idle
  EXPECT_EQ(epochs[3], epochs[2]);
}

}  // namespace
}  // namespace app
