// The voice room's audio helper: its floor mixer through one second of a busy room, its sample
// ring, and the status report it writes 25 times a second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "helpers/mirelo/control_queue.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/mixer.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/sim/sim.h"

namespace {

std::vector<float> tone(std::size_t n, float level, float step) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = level * std::sin(static_cast<float>(i) * step);
  return out;
}

// One second at 48 kHz with the chair on the floor: the microphone and the speakers in blocks
// of 512 frames, the BlackHole device in 480-frame stereo blocks, the chair's playback in its
// 40 ms slices, and two joined guests' taps delivering 480 frames every 10 ms.
// "core_fraction" is the share of one core that a second of this costs (the target is at most
// 0.01; the table prints it with an SI prefix, 1.2m being 0.0012).
void BM_RoomSecond(benchmark::State& state) {
  mirelo::FloorMixer mixer;
  mixer.setSampleRate(48'000);
  mixer.activate();
  if (!mixer.startFeed(48'000)) state.SkipWithError("the feed did not start");
  mixer.addListener("dot");
  mixer.addListener("claude");
  double now = 1'767'225'600'000.0;
  mixer.setFloor("chair", now);
  mixer.tick(now + mirelo::kCooldownMs);
  now += 1'000;

  const auto mic = tone(512, 0.01f, 0.03f);  // the owner quiet: no barge-in
  const auto chair = tone(1'920, 0.3f, 0.05f);
  const auto guest = tone(480, 0.2f, 0.07f);
  std::vector<float> speakers(512);
  std::vector<float> device(480 * 2);
  mirelo::AudioBuffer buffer{2, static_cast<std::uint32_t>(device.size() * 4), device.data()};

  double busy = 0;  // seconds spent on the simulated seconds
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // Interleaved as the threads would be, in 10 ms steps.
    for (int step = 0; step < 100; ++step) {
      const double at = now + step * 10.0;
      if (step % 4 == 0) mixer.receive(chair, "chair", 48'000, at);
      mixer.receive(guest, "dot", 48'000, at);
      mixer.receive(guest, "claude", 48'000, at);
      mixer.renderBlackHole(std::span(&buffer, 1), at);
      if (step * 480 / 512 != (step + 1) * 480 / 512) {  // 93.75 blocks of 512 a second
        mixer.mic(mic, at);
        mixer.render(speakers, at);
      }
    }
    now += 1'000;
    benchmark::DoNotOptimize(device.data());
    benchmark::DoNotOptimize(speakers.data());
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["core_fraction"] = benchmark::Counter(busy, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RoomSecond)->Unit(benchmark::kMillisecond);

void BM_RingWriteRead512(benchmark::State& state) {
  auto ring = std::make_unique<mirelo::SampleRing>();
  const auto block = tone(512, 0.5f, 0.01f);
  for (auto _ : state) {
    ring->append(block);
    float sum = 0;
    for (int i = 0; i < 512; ++i) sum += ring->next();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_RingWriteRead512)->Unit(benchmark::kNanosecond);

// health() and its line, as every tick and every reply writes them.
void BM_HealthLine(benchmark::State& state) {
  mirelo::sim::Machine machine;
  machine.devices->setBlackHole(3);
  std::size_t bytes = 0;
  auto output = std::make_shared<mirelo::LineOutput>([&](std::string_view line) {
    bytes += line.size();
    return true;
  });
  auto room = mirelo::Mirelo::create(machine.platform(), mirelo::ControlQueue::manual(machine.manualClock), output);
  for (auto _ : state) room->publish();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_HealthLine)->Unit(benchmark::kMicrosecond);

}  // namespace
