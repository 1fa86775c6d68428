// The audio helper's control walk: the candidate voice controls of one 500-element guest
// window (a sidebar, a transcript list, a web page of text and links, a toolbar and the
// composer with its start button, nested as web apps nest them), read through the seam on the
// scripted machine. "reads" is the attribute and children reads that one walk makes, each a
// round trip to the guest app on a real desktop.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers/mirelo/ax.h"
#include "helpers/mirelo/labels.h"
#include "helpers/mirelo/sim/sim.h"

namespace {

using platform::FakeAxElement;

class Tree {
 public:
  std::shared_ptr<FakeAxElement> add(const std::shared_ptr<FakeAxElement>& parent, std::string role,
                                     std::string title = {}, std::string subrole = {}) {
    auto e = FakeAxElement::make("n" + std::to_string(all_.size()), 601);
    e->facts(std::move(role), std::move(subrole), std::move(title)).set("AXEnabled", true);
    parent->add_child(e);
    all_.push_back(e);
    return e;
  }
  int reads() const {
    int total = 0;
    for (const auto& e : all_) total += e->reads();
    return total;
  }
  std::size_t size() const { return all_.size(); }
  void keep(std::shared_ptr<FakeAxElement> e) { all_.push_back(std::move(e)); }

 private:
  std::vector<std::shared_ptr<FakeAxElement>> all_;
};

void BM_ConversationControls(benchmark::State& state) {
  mirelo::sim::Machine machine;
  auto app = machine.addGuest("dot", 601);
  auto window = machine.addWindow(app, "ChatGPT", {0, 0, 1200, 800});
  Tree tree;
  tree.keep(window);

  auto sidebar = tree.add(window, "AXGroup", {}, "AXLandmarkNavigation");
  for (int i = 0; i < 60; ++i) tree.add(sidebar, "AXButton", "Chat " + std::to_string(i));
  auto transcript = tree.add(window, "AXList", "Transcript");
  for (int i = 0; i < 40; ++i) tree.add(tree.add(transcript, "AXRow"), "AXStaticText", "line");
  auto scroll = tree.add(window, "AXScrollArea");
  auto page = tree.add(scroll, "AXWebArea", "ChatGPT");
  std::shared_ptr<FakeAxElement> inner = page;
  for (int level = 0; level < 12; ++level) inner = tree.add(inner, "AXGroup");
  for (int i = 0; i < 90; ++i) {
    auto block = tree.add(inner, "AXGroup");
    tree.add(block, "AXStaticText", "paragraph");
    if (i % 3 == 0) tree.add(block, "AXLink", "source");
  }
  auto toolbar = tree.add(inner, "AXGroup", "Toolbar");
  for (int i = 0; i < 20; ++i) tree.add(toolbar, "AXButton", "Tool " + std::to_string(i));
  auto composer = tree.add(inner, "AXGroup", "Composer");
  tree.add(composer, "AXTextArea", "Message");
  tree.add(composer, "AXButton", "Add files and more");
  tree.add(composer, "AXButton", "Dictate");
  tree.add(composer, "AXButton", "Start voice chat");
  while (tree.size() < 500) tree.add(inner, "AXGroup");

  const mirelo::ElementRef root = machine.guestDesktop->application(601);
  const mirelo::ElementRef w = mirelo::axList(root, "AXWindows").front();
  const int before = tree.reads();
  std::int64_t walks = 0;
  for (auto _ : state) {
    auto controls = mirelo::conversationControls(w);
    benchmark::DoNotOptimize(controls);
    ++walks;
  }
  const int after = tree.reads();
  if (mirelo::CallControls("dot", mirelo::buttonCandidates(mirelo::conversationControls(w))).chrome !=
      mirelo::VoiceChrome::idle)
    state.SkipWithError("the start button was not found");
  state.counters["nodes"] = static_cast<double>(tree.size());
  state.counters["reads"] = walks ? static_cast<double>(after - before) / static_cast<double>(walks) : 0;
}
BENCHMARK(BM_ConversationControls)->Unit(benchmark::kMicrosecond);

}  // namespace
