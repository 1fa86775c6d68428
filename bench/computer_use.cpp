// Computer use's pure work: the risk rules on a chain of eight elements, and one walk of a
// 500-node accessibility tree held in memory.

#include <benchmark/benchmark.h>

#include "computer_use/input.h"
#include "computer_use/inspect.h"
#include "computer_use/risk.h"
#include "computer_use/state.h"

namespace {

using platform::AxRef;

void BM_RiskEightEntryChain(benchmark::State& state) {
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
  platform::AxValue attribute(std::string_view name) override {
    if (name == "AXRole") return std::string("AXGroup");
    if (name == "AXTitle") return std::string("Row");
    if (name == "AXValue") return std::string("value text");
    if (name == "AXPosition") return platform::Point{10, 20};
    if (name == "AXSize") return platform::AxSize{100, 20};
    return std::monostate{};
  }
  std::optional<platform::AxChildren> children(std::size_t limit) override {
    platform::AxChildren c{kids.size(), {}};
    c.first.assign(kids.begin(), kids.begin() + static_cast<std::ptrdiff_t>(std::min(limit, kids.size())));
    return c;
  }
  std::optional<pid_t> pid() override { return 100; }
  core::Result<AxRef> element_at(platform::Point) override { return AxRef{}; }
  void set_timeout(std::chrono::milliseconds) override {}
  bool same_as(const AxElement& other) const override { return this == &other; }
};

void BM_TreeWalk500Nodes(benchmark::State& state) {
  // 1 window, 9 groups of 55 rows: more than the budget, so every walk stops at 500 nodes.
  auto window = std::make_shared<Node>();
  for (int g = 0; g < 9; ++g) {
    auto group = std::make_shared<Node>();
    for (int r = 0; r < 55; ++r) group->kids.push_back(std::make_shared<Node>());
    window->kids.push_back(group);
  }
  computer_use::stop_now();
  (void)computer_use::mac::grant_trust(computer_use::epoch());
  for (auto _ : state) {
    int budget = computer_use::mac::kNodeBudget;
    benchmark::DoNotOptimize(computer_use::mac::node(window, 4, budget, false, computer_use::epoch()));
  }
  computer_use::stop_now();
}
BENCHMARK(BM_TreeWalk500Nodes)->Unit(benchmark::kMicrosecond);

}  // namespace
