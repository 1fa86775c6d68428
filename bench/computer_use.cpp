// Computer use's own work: the risk rules on a chain of eight elements, one walk of a 500-node
// accessibility tree held in memory, and one action through `perform` on in-memory desktop
// services (inspection, rules, audit records on disk, the input or the confirmation).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "computer_use/input.h"
#include "computer_use/pending.h"
#include "computer_use/perform.h"
#include "computer_use/settings.h"
#include "platform/testing/fake_desktop.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"
#include "computer_use/inspect.h"
#include "computer_use/risk.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"

namespace {

using platform::AxRef;

void BM_RiskEightEntryChain(benchmark::State& state) {
  // The chain starts at a text field and continues with seven groups, all with harmless texts.
  std::vector<computer_use::Facts> chain;
  for (int i = 0; i < 8; ++i)
    chain.push_back({.role = i == 0 ? "AXTextField" : "AXGroup", .title = "Notes field " + std::to_string(i),
                     .description = "A plain description of a group"});
  const computer_use::AxAction type{.kind = "type", .text = "hello"};
  for (auto _ : state) benchmark::DoNotOptimize(computer_use::risk(type, chain));
}
BENCHMARK(BM_RiskEightEntryChain)->Unit(benchmark::kNanosecond);

// A node with fixed texts and a frame, and whatever children it is given.
class Node final : public platform::AxElement {
 public:
  std::vector<AxRef> kids;
  // Names other than these five give monostate, which stands for an attribute without a value.
  platform::AxValue attribute(std::string_view name) override {
    if (name == "AXRole") return std::string("AXGroup");
    if (name == "AXTitle") return std::string("Row");
    if (name == "AXValue") return std::string("value text");
    if (name == "AXPosition") return platform::Point{10, 20};
    if (name == "AXSize") return platform::AxSize{100, 20};
    return std::monostate{};
  }
  std::optional<platform::AxChildren> children(std::size_t limit) override {
    // The total is the real number of children, while the list is cut to the limit: 55 children
    // with a limit of 20 give 55 and 20 elements. Taking the minimum keeps the end iterator inside
    // the vector.
    platform::AxChildren c{kids.size(), {}};
    c.first.assign(kids.begin(), kids.begin() + static_cast<std::ptrdiff_t>(std::min(limit, kids.size())));
    return c;
  }
  std::optional<pid_t> pid() override { return 100; }
  core::Result<AxRef> element_at(platform::Point) override { return AxRef{}; }
  void set_timeout(std::chrono::milliseconds) override {}
  // Identity is the object's address, since all nodes have the same texts and frame.
  bool same_as(const AxElement& other) const override { return this == &other; }
};

void BM_TreeWalk500Nodes(benchmark::State& state) {
  // 1 window, 9 groups of 55 rows: more than the budget, so every walk stops at 500 nodes.
  auto window = std::make_shared<Node>();
  // With the window this makes 1 + 9 + 9 × 55 = 505 nodes, five more than a walk may visit.
  for (int g = 0; g < 9; ++g) {
    auto group = std::make_shared<Node>();
    for (int r = 0; r < 55; ++r) group->kids.push_back(std::make_shared<Node>());
    window->kids.push_back(group);
  }
  // The order matters: trust is granted for the epoch read after the stop, and the walks below
  // pass the current epoch too.
  computer_use::stop_now();
  (void)computer_use::mac::grant_trust(computer_use::epoch());
  for (auto _ : state) {
    // Set again for every walk, so that each one starts with the full budget.
    int budget = computer_use::mac::kNodeBudget;
    benchmark::DoNotOptimize(computer_use::mac::node(window, 4, budget, false, computer_use::epoch()));
  }
  computer_use::stop_now();
}
BENCHMARK(BM_TreeWalk500Nodes)->Unit(benchmark::kMicrosecond);

// A made-up desktop: "Notes" in front, a search field and an "Apply" button. The benchmark's
// thread is the application's main thread, so presenting a confirmation runs inline.
struct Desktop {
  // Declared first, so the isolated environment exists before the application is built and is
  // taken down after it.
  testsupport::IsolatedEnv env;
  shelltest::TestApp app;
  // Shared with the services installed below, which lets a benchmark reach the recorded input and
  // empty it.
  std::shared_ptr<platform::FakeInput> input = std::make_shared<platform::FakeInput>();

  Desktop() {
    using platform::FakeAxElement;
    auto ax = std::make_shared<platform::FakeAccessibility>();
    auto ws = std::make_shared<platform::FakeWorkspace>();
    // Process 100 ties everything together: the front application, the running list, the elements
    // and the registered application root all use it.
    ws->set_frontmost(platform::RunningApp{100, "com.example.notes", "Notes"});
    ws->set_running({{100, "com.example.notes", "Notes"}});
    auto root = FakeAxElement::make("app", 100), window = FakeAxElement::make("window", 100),
         field = FakeAxElement::make("field", 100), button = FakeAxElement::make("button", 100);
    root->facts("AXApplication");
    window->facts("AXWindow", "AXStandardWindow", "Notes").frame({0, 0, 800, 600});
    field->facts("AXTextField", "", "Search").frame({20, 40, 200, 24});
    button->facts("AXButton", "", "Apply").frame({400, 80, 30, 20});
    root->add_child(window);
    window->add_child(field).add_child(button);
    // The focused field is set on the application and again on the system-wide element, so both
    // ways of asking give the same answer.
    root->set("AXFocusedWindow", AxRef(window)).set("AXFocusedUIElement", AxRef(field));
    ax->system()->set("AXFocusedUIElement", AxRef(field));
    ax->add_application(100, root);
    // The hit area repeats the button's frame, x from 400 to 430 and y from 80 to 100. If one
    // moves, the other and the click in BM_PerformFreeClick have to follow.
    ax->add_hit({400, 80, 30, 20}, button);
    computer_use::set_services({.accessibility = ax, .workspace = ws,
                                .windows = std::make_shared<platform::FakeWindowList>(),
                                .cursor = std::make_shared<platform::FakeCursor>(),
                                .permissions = std::make_shared<platform::FakePermissions>(), .input = input});
    computer_use::Timing timing;
    // Waits return at once, so the figures show work and not pauses.
    timing.sleep = [](std::chrono::milliseconds) {};
    computer_use::set_timing(timing);
    app.view("main");
    computer_use::set_app_handle(app.handle());
    computer_use::stop_now();
    (void)computer_use::mac::grant_trust(computer_use::epoch());
  }
};

// Built on first use and never destroyed, so the services it installs stay valid for every later
// benchmark in the process.
Desktop& desktop() {
  static auto* d = new Desktop();
  return *d;
}

void BM_PerformFreeClick(benchmark::State& state) {
  auto& d = desktop();
  // The point lies 10 to the right of and 10 below the button's top left corner, inside its hit
  // area.
  const computer_use::AxAction click{.kind = "click", .x = 410, .y = 90};
  for (auto _ : state) {
    auto done = computer_use::perform(click, std::nullopt, computer_use::epoch());
    if (!done) state.SkipWithError(done.error().c_str());
    // Drops the recorded input, which would otherwise pile up over the rounds.
    d.input->clear();
  }
}
BENCHMARK(BM_PerformFreeClick)->Unit(benchmark::kMicrosecond);

void BM_PerformAskingForConfirmation(benchmark::State& state) {
  // Called for its effect alone: it installs the services when this benchmark is run by itself.
  desktop();
  const computer_use::AxAction typing{.kind = "type", .text = "hello"};
  for (auto _ : state) {
    // This leaves a confirmation waiting, and the cancel at the end of the round removes it so
    // that the next request does not meet an earlier one.
    auto asked = computer_use::perform(typing, std::nullopt, computer_use::epoch());
    if (!asked) state.SkipWithError(asked.error().c_str());
    (void)computer_use::cancel_pending(std::nullopt);
  }
}
BENCHMARK(BM_PerformAskingForConfirmation)->Unit(benchmark::kMicrosecond);

}  // namespace
