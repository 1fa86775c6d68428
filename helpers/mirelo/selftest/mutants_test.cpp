// The run catches what it is there to catch: the engine with one rule broken, or a fixture
// that lies, ends the run with status 1 and the failure line of the group that watches that
// rule. Each row is the real type wrapped with one change.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/mirelo/selftest/engine.h"
#include "helpers/mirelo/selftest/run.h"
#include "helpers/mirelo/sim/sim.h"
#include "tests/support/env.h"

namespace mirelo::selftest {
namespace {

// The mixer's own rules, one broken in each.

// Promotes the pending seat a millisecond early.
class EarlyPromotion : public FloorMixer {
 public:
  void tick(double now) { FloorMixer::tick(now + 1); }
};

// The guests hear digital silence.
class SilentFeed : public FloorMixer {
 public:
  void renderBlackHole(std::span<AudioBuffer> buffers, double) {
    for (auto& b : buffers) std::fill_n(static_cast<float*>(b.data), b.bytes / 4, 0.0f);
  }
};

// Leaves the device's buffers as they were.
class UnwrittenFeed : public FloorMixer {
 public:
  void renderBlackHole(std::span<AudioBuffer>, double) {}
};

// Forgets which guests listen through BlackHole.
class SelfEcho : public FloorMixer {
 public:
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
    return withoutListeners([&] { return FloorMixer::receive(samples, seat, rate, now); });
  }
  void renderBlackHole(std::span<AudioBuffer> buffers, double now) {
    withoutListeners([&] {
      FloorMixer::renderBlackHole(buffers, now);
      return true;
    });
  }

 private:
  template <class F>
  bool withoutListeners(F f) {
    const auto kept = withFields([](auto& fields) { return std::exchange(fields.blackHoleListeners, {}); });
    const bool result = f();
    withFields([&](auto& fields) { fields.blackHoleListeners = kept; });
    return result;
  }
};

// Feeds the guests while muted.
class FeedIgnoresMute : public FloorMixer {
 public:
  void renderBlackHole(std::span<AudioBuffer> buffers, double now) {
    const bool muted = withFields([](auto& f) { return std::exchange(f.muted, false); });
    FloorMixer::renderBlackHole(buffers, now);
    withFields([&](auto& f) { f.muted = muted; });
  }
};

// Brings every block to the mixer's rate on its own before anything hears it.
class BlockwiseResampler : public FloorMixer {
 public:
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
    const double target = sampleRate();
    if (rate == target || samples.empty()) return FloorMixer::receive(samples, seat, rate, now);
    std::vector<float> converted(static_cast<std::size_t>(target * static_cast<double>(samples.size()) / rate));
    for (std::size_t i = 0; i < converted.size(); ++i)
      converted[i] = samples[std::min(samples.size() - 1, static_cast<std::size_t>(static_cast<double>(i) * rate / target))];
    return FloorMixer::receive(converted, seat, target, now);
  }
};

// Writes planar (one buffer a channel) device blocks without their dither.
class PlanarWithoutDither : public FloorMixer {
 public:
  void renderBlackHole(std::span<AudioBuffer> buffers, double now) {
    FloorMixer::renderBlackHole(buffers, now);
    if (buffers.size() < 2) return;
    for (auto& b : buffers)
      for (float& x : std::span(static_cast<float*>(b.data), b.bytes / 4)) x = std::round(x * 100) / 100;
  }
};

// Keeps every seat's queued audio through a hand-over.
class StaleHandOver : public FloorMixer {
 public:
  void setFloor(std::string_view seat, double now) {
    std::array<std::vector<float>, kSeatCount> kept;
    withFields([&](auto& f) {
      for (std::size_t i = 0; i < kSeatCount; ++i)
        while (f.rings[i].count() > 0) kept[i].push_back(f.rings[i].next());
    });
    FloorMixer::setFloor(seat, now);
    withFields([&](auto& f) {
      for (std::size_t i = 0; i < kSeatCount; ++i) f.rings[i].append(kept[i]);
    });
  }
};

// Takes its time over every microphone block.
class SlowBarge : public FloorMixer {
 public:
  bool mic(std::span<const float> samples, double now) {
    std::this_thread::sleep_for(std::chrono::milliseconds(320));
    return FloorMixer::mic(samples, now);
  }
};

// Takes audio only from the thread that made it.
class OneThreadOnly : public FloorMixer {
 public:
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
    if (std::this_thread::get_id() != owner_) return false;
    return FloorMixer::receive(samples, seat, rate, now);
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

// Queues nothing for the speakers that came at another rate.
class NoLocalResampling : public FloorMixer {
 public:
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
    const bool taken = FloorMixer::receive(samples, seat, rate, now);
    if (rate != sampleRate()) withFields([&](auto& f) { f.rings[*seatIndex(seat)].clear(); });
    return taken;
  }
};

template <class M>
struct WithMixer : Engine {
  using Mixer = M;
};

// The engine's functions and the fixture, one broken in each.

struct MonoOutputAccepted : Engine {
  static RoomResult<AudioFormat> blackHoleOutputFormat(StreamDescription d) {
    const bool interleaved = (d.formatFlags & kFormatFlagIsNonInterleaved) == 0;
    d.channelsPerFrame = 2;
    d.bytesPerFrame = interleaved ? 8 : 4;
    return Engine::blackHoleOutputFormat(d);
  }
};

struct FallbackWithoutStop : Engine {
  static RoomResult<bool> startWithVoiceProcessingFallback(const std::function<RoomResult<>(bool)>& start,
                                                           const std::function<void()>& stop) {
    if (start(true)) return false;
    if (start(false)) return true;
    stop();
    return roomFailure(graphStartFailure);
  }
};

class DeafFixture : public OutputFixture {
 public:
  using OutputFixture::OutputFixture;
  void render(PCMBuffer&) {}
};
struct SkippedCallback : Engine {
  using Fixture = DeafFixture;
};

struct DefaultOutputAllowed : Engine {
  static RoomResult<std::unique_ptr<BlackHoleOutput>> openOutput(DeviceID device, RoomDefaultDevices defaults,
                                                                 std::shared_ptr<FloorMixer> mixer,
                                                                 std::shared_ptr<BlackHoleDeviceIO> hardware) {
    defaults.output = 999;
    return Engine::openOutput(device, defaults, std::move(mixer), std::move(hardware));
  }
};

struct OutputRateForClient : Engine {
  static RoomResult<AudioFormat> monoClientFormat(const AudioFormat& input, const AudioFormat& output) {
    AudioFormat client = TRY(Engine::monoClientFormat(input, output));
    client.sampleRate = output.sampleRate;
    return client;
  }
};

struct AnyDesktopEntry : Engine {
  static bool matchesGuest(std::string_view seat, std::string_view url) {
    return isGuestSeat(seat) && url.ends_with(".desktop");
  }
};

struct EmptyBundleKept : Engine {
  static RoomResult<GuestTapPlan> guestTapPlan(std::string_view seat, bool running,
                                               const std::optional<std::string>& bundle,
                                               std::span<const ProcessID> processes,
                                               std::span<const std::string> processBundles, bool supported) {
    GuestTapPlan plan = TRY(Engine::guestTapPlan(seat, running, bundle, processes, processBundles, supported));
    if (supported && std::find(processBundles.begin(), processBundles.end(), "") != processBundles.end())
      plan.bundleIDs.insert(plan.bundleIDs.begin(), "");
    return plan;
  }
};

struct AnyOverlapAttached : Engine {
  static LateTapAction lateTapAction(std::span<const ProcessID> current, std::span<const ProcessID> attached) {
    for (const ProcessID p : current)
      if (std::find(attached.begin(), attached.end(), p) != attached.end()) return LateTapAction::attached;
    return Engine::lateTapAction(current, attached);
  }
};

struct RefusedTapHeard : Engine {
  static void receiveGuestTap(std::span<const AudioBuffer> input, std::string_view seat, double rate,
                              FloorMixer& mixer, const OnAudio* onAudio, double now) {
    Engine::receiveGuestTap(input, seat, rate, mixer, nullptr, now);
    const auto* samples = static_cast<const float*>(input[0].data);
    std::vector<float> mono(input[0].bytes / 4 / input[0].channels);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = samples[i * input[0].channels];
    (*onAudio)(AudioBlock{std::move(mono), rate});
  }
};

enum class Recorded { none, tone, silence };

struct Row {
  const char* name;
  void (*run)(const std::optional<std::string>& recording);
  const char* group;  // the group whose failure line must end the run
  Recorded recording = Recorded::none;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

template <class E>
void runWith(const std::optional<std::string>& recording) {
  Run run;
  runChecks<E>(run, recording);
}

const Row kRows[] = {
    {"MonoOutputAccepted", runWith<MonoOutputAccepted>, "engine/1"},
    {"SilentFeed", runWith<WithMixer<SilentFeed>>, "engine/2"},
    {"UnwrittenFeed", runWith<WithMixer<UnwrittenFeed>>, "engine/2"},
    {"SelfEcho", runWith<WithMixer<SelfEcho>>, "engine/3"},
    {"FeedIgnoresMute", runWith<WithMixer<FeedIgnoresMute>>, "engine/4"},
    {"BlockwiseResampler", runWith<WithMixer<BlockwiseResampler>>, "engine/5"},
    {"PlanarWithoutDither", runWith<WithMixer<PlanarWithoutDither>>, "engine/6"},
    {"FallbackWithoutStop", runWith<FallbackWithoutStop>, "engine/7"},
    {"SkippedCallback", runWith<SkippedCallback>, "engine/8"},
    {"DefaultOutputAllowed", runWith<DefaultOutputAllowed>, "engine/9"},
    {"OutputRateForClient", runWith<OutputRateForClient>, "engine/10"},
    {"AnyDesktopEntry", runWith<AnyDesktopEntry>, "floor/1"},
    {"EmptyBundleKept", runWith<EmptyBundleKept>, "floor/2"},
    {"AnyOverlapAttached", runWith<AnyOverlapAttached>, "floor/3"},
    {"EarlyPromotion", runWith<WithMixer<EarlyPromotion>>, "floor/4"},
    {"RefusedTapHeard", runWith<RefusedTapHeard>, "floor/5"},
    {"StaleHandOver", runWith<WithMixer<StaleHandOver>>, "floor/6"},
    {"SlowBarge", runWith<WithMixer<SlowBarge>>, "floor/7"},
    {"OneThreadOnly", runWith<WithMixer<OneThreadOnly>>, "floor/8"},
    {"NoLocalResampling", runWith<WithMixer<NoLocalResampling>>, "floor/9", Recorded::tone},
    {"SilentRecording", runWith<Engine>, "floor/9", Recorded::silence},
};

class SelfTestMutantTest : public testsupport::IsolatedTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SelfTestMutantTest, EndsTheRunInItsGroup) {
  const Row& row = GetParam();
  std::optional<std::string> recording;
  if (row.recording != Recorded::none) {
    recording = (env.root() / "chair.wav").string();
    std::vector<float> samples(22'050);
    if (row.recording == Recorded::tone)
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.06f * static_cast<float>(i));
    sim::writeRecording(*recording, 22'050, 1, samples);
  }
  const std::string group = std::string("\\(") + row.group + "\\)";
  EXPECT_EXIT(row.run(recording), ::testing::ExitedWithCode(1), "self-test failed at line [0-9]+ " + group + "\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, SelfTestMutantTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirelo::selftest
