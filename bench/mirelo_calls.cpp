// The audio helper's guest-call work on the scripted machine, each guest window padded to 500
// elements (a sidebar, a transcript, a page nested as web apps nest it, a toolbar) around its
// composer:
//   BM_ForcedScan     one forced discovery scan of both seats
//   BM_ObservingPoll  150 ms of a started room holding one confirmation poll that only watches
//                     (Claude live, its input unobservable)
//   BM_RoomSpan       the same 150 ms without a call, to set the poll apart from the ticks and
//                     device cycles around it
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/voice_app.h"

namespace {

using namespace std::chrono_literals;
using mirelo::sim::CallSim;
using mirelo::sim::VoiceApp;
using platform::FakeAxElement;

constexpr std::size_t kNodes = 500;

// Fills the app's window up to kNodes elements.
void pad(VoiceApp& app) {
  std::size_t count = 3;  // the window, the composer and its control
  auto add = [&](const std::shared_ptr<FakeAxElement>& parent, std::string role, std::string title = {},
                 std::string subrole = {}) {
    auto e = FakeAxElement::make("n" + std::to_string(count), app.pid);
    e->facts(std::move(role), std::move(subrole), std::move(title)).set("AXEnabled", true);
    parent->add_child(e);
    ++count;
    return e;
  };
  auto sidebar = add(app.window, "AXGroup", {}, "AXLandmarkNavigation");
  for (int i = 0; i < 60; ++i) add(sidebar, "AXButton", "Chat " + std::to_string(i));
  auto transcript = add(app.window, "AXList", "Transcript");
  for (int i = 0; i < 40; ++i) add(add(transcript, "AXRow"), "AXStaticText", "line");
  auto page = add(add(app.window, "AXScrollArea"), "AXWebArea", "Conversation");
  auto inner = page;
  for (int level = 0; level < 12; ++level) inner = add(inner, "AXGroup");
  for (int i = 0; i < 90; ++i) {
    auto block = add(inner, "AXGroup");
    add(block, "AXStaticText", "paragraph");
    if (i % 3 == 0) add(block, "AXLink", "source");
  }
  auto toolbar = add(inner, "AXGroup", "Toolbar");
  for (int i = 0; i < 20; ++i) add(toolbar, "AXButton", "Tool " + std::to_string(i));
  while (count < kNodes) add(inner, "AXGroup");
}

void BM_ForcedScan(benchmark::State& state) {
  CallSim sim;
  VoiceApp dot(sim.machine, "dot", 601);
  VoiceApp claude(sim.machine, "claude", 701);
  pad(dot);
  pad(claude);
  for (auto _ : state) sim.onQueue([&] { sim.room->scan(true); });
  core::Json discovery;
  sim.onQueue([&] { discovery = sim.room->health()["discovery"]; });
  if (discovery["dot"]["status"] != "Ready" || discovery["claude"]["status"] != "Ready")
    state.SkipWithError("a seat was not found ready");
  state.counters["nodes"] = static_cast<double>(2 * kNodes);
}
BENCHMARK(BM_ForcedScan)->Unit(benchmark::kMicrosecond);

// A live Claude whose input is never seen is watched for 10 s before it joins: a call runs ~60
// polls before it has to be hung up and made anew (outside the timing).
void BM_ObservingPoll(benchmark::State& state) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  pad(claude);
  claude.recordFrom({});
  sim.startRoom();
  auto call = [&] {
    claude.goLive();
    if (sim.send({{"action", "call"}, {"seat", "claude"}})) state.SkipWithError("the call was answered at once");
    return sim.lastID();
  };
  std::int64_t pending = call();
  for (auto _ : state) {
    sim.run(150ms);
    if (sim.replied().empty() || sim.replied().back() != pending) continue;
    state.PauseTiming();
    sim.send({{"action", "hangup"}, {"seat", "claude"}});
    pending = call();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ObservingPoll)->Unit(benchmark::kMicrosecond);

void BM_RoomSpan(benchmark::State& state) {
  CallSim sim;
  VoiceApp claude(sim.machine, "claude", 701);
  pad(claude);
  sim.startRoom();
  for (auto _ : state) sim.run(150ms);
}
BENCHMARK(BM_RoomSpan)->Unit(benchmark::kMicrosecond);

}  // namespace
