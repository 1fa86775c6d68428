// The voice room's audio helper, per beat of its graph: one 40 ms tick of a room with two joined
// guests and the status line it writes, one 10 ms cycle of the BlackHole device, and one
// 480-frame block of a guest's tap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "helpers/mirelo/blackhole.h"
#include "helpers/mirelo/control_queue.h"
#include "helpers/mirelo/guest_tap.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> tone(std::size_t n, float level) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = level * std::sin(static_cast<float>(i) * 0.05f);
  return out;
}

// The tick of a running room with "dot" and "claude" joined (their apps' inputs on BlackHole,
// watched every tick), the chair on the floor; the line goes to a sink that drops it.
void BM_TickWithTwoJoinedSeats(benchmark::State& state) {
  mirelo::sim::Machine machine;
  machine.equip();
  for (const auto& [seat, pid] : {std::pair{"dot", 100}, std::pair{"claude", 200}}) {
    machine.addGuest(seat, pid, std::string("com.example.") + seat);
    machine.taps->setProcesses(pid, {{static_cast<mirelo::ProcessID>(pid), std::string("com.example.") + seat}});
    machine.taps->setInputs(static_cast<mirelo::ProcessID>(pid), std::vector<mirelo::DeviceID>{mirelo::sim::Machine::kBlackHole});
  }
  std::size_t bytes = 0;
  auto output = std::make_shared<mirelo::LineOutput>([&](std::string_view line) {
    bytes += line.size();
    return true;
  });
  auto control = mirelo::ControlQueue::manual(machine.manualClock);
  auto room = mirelo::Mirelo::create(machine.platform(), control, output);
  room->request({{"id", 1}, {"action", "start"}, {"guests", {"dot", "claude"}}});
  room->admitGuest("dot", {});
  room->admitGuest("claude", {});
  room->request({{"id", 2}, {"action", "floor"}, {"seat", "chair"}});
  machine.manualClock->advance(std::chrono::milliseconds(500));
  if (!room->mixer().active()) state.SkipWithError("the room did not start");
  for (auto _ : state) {
    machine.blackHoleIO->pump(480);  // the device keeps its clock, so the guests stay joined
    const auto started = Clock::now();
    room->tick();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    machine.manualClock->advance(std::chrono::milliseconds(40));
  }
  if (room->joined().size() != 2) state.SkipWithError("the guests left the room");
  state.counters["line_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  control->shutdown();
}
BENCHMARK(BM_TickWithTwoJoinedSeats)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A device that hands its IO procedure to the benchmark.
class HeldDevice final : public mirelo::BlackHoleDeviceIO {
 public:
  mirelo::RoomResult<mirelo::StreamDescription> streamFormat(mirelo::DeviceID) override {
    return mirelo::floatStream(48'000, 2);
  }
  mirelo::RoomResult<mirelo::IOProcID> create(mirelo::DeviceID, Render render) override {
    render_ = std::move(render);
    return 1;
  }
  mirelo::RoomResult<> setStreamUsage(mirelo::DeviceID, mirelo::IOProcID, mirelo::StreamScope, bool) override {
    return {};
  }
  mirelo::RoomResult<> start(mirelo::DeviceID, mirelo::IOProcID) override { return {}; }
  void close(mirelo::DeviceID, mirelo::IOProcID) override { render_ = nullptr; }
  Render render_;
};

// One 10 ms cycle: 480 stereo frames of the chair at half level with dither, the chair's next
// block queued between cycles (not timed).
void BM_BlackHoleCallback10ms(benchmark::State& state) {
  mirelo::sim::Machine machine;
  auto mixer = std::make_shared<mirelo::FloorMixer>();
  auto device = std::make_shared<HeldDevice>();
  auto output = mirelo::BlackHoleOutput::open(71, {11, 22}, mixer, device, machine.clock);
  if (!output) state.SkipWithError("the output did not open");
  mixer->activate();
  mixer->setFloor("chair", 0);
  mixer->tick(mirelo::kCooldownMs);
  const auto chair = tone(480, 0.3f);
  std::vector<float> frames(480 * 2);
  mirelo::AudioBuffer buffer{2, static_cast<std::uint32_t>(frames.size() * 4), frames.data()};
  for (auto _ : state) {
    mixer->receive(chair, "chair", 48'000, machine.clock->epochMS());
    const auto started = Clock::now();
    device->render_(std::span(&buffer, 1));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    benchmark::DoNotOptimize(frames.data());
  }
}
BENCHMARK(BM_BlackHoleCallback10ms)->UseManualTime()->Unit(benchmark::kNanosecond);

// One 480-frame stereo block of a guest on the floor: to the mixer, and on to recognition.
void BM_TapBlock480(benchmark::State& state) {
  mirelo::FloorMixer mixer;
  mixer.activate();
  mixer.setFloor("dot", 0);
  mixer.tick(mirelo::kCooldownMs);
  std::vector<float> stereo = tone(480 * 2, 0.2f);
  const mirelo::AudioBuffer buffer{2, static_cast<std::uint32_t>(stereo.size() * 4), stereo.data()};
  std::size_t handed = 0;
  const mirelo::OnAudio onAudio = [&](mirelo::AudioBlock block) { handed += block.samples.size(); };
  for (auto _ : state) {
    mirelo::receiveGuestTap(std::span(&buffer, 1), "dot", 48'000, mixer, &onAudio, 1'000);
    if (mixer.queued("dot") > 96'000) {  // empty the ring now and then, keeping "dot" on the floor
      mixer.setFloor("none", 0);
      mixer.setFloor("dot", 0);
      mixer.tick(mirelo::kCooldownMs);
    }
  }
  benchmark::DoNotOptimize(handed);
}
BENCHMARK(BM_TapBlock480)->Unit(benchmark::kNanosecond);

}  // namespace
