#pragma once
// What the self-test checks: the helper's own engine types and functions, gathered in one
// type that the run is a template over. A test of the run swaps one member for a copy with one
// rule broken and expects the run to fail in the group that watches that rule.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helpers/mirelo/audio_file.h"
#include "helpers/mirelo/blackhole.h"
#include "helpers/mirelo/guest_tap.h"
#include "helpers/mirelo/mixer.h"
#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/selftest/output_fixture.h"
#include "helpers/mirelo/values.h"

namespace mirelo::selftest {

// Wall-clock time for the one thing here that reads a clock itself: the output's IO callback.
class WallClock final : public Clock {
 public:
  double epochMS() const override;
  double uptime() const override;
  // The self-test never pauses: a retry's wait passes at once.
  void sleep(double) override {}
};

struct Engine {
  using Mixer = FloorMixer;
  using Fixture = OutputFixture;

  static double epochMS();

  static RoomResult<AudioFormat> blackHoleOutputFormat(const StreamDescription& description) {
    return mirelo::blackHoleOutputFormat(description);
  }
  static RoomResult<std::unique_ptr<BlackHoleOutput>> openOutput(DeviceID device, const RoomDefaultDevices& defaults,
                                                                 std::shared_ptr<FloorMixer> mixer,
                                                                 std::shared_ptr<BlackHoleDeviceIO> hardware) {
    return BlackHoleOutput::open(device, defaults, std::move(mixer), std::move(hardware), std::make_shared<WallClock>());
  }
  static RoomResult<AudioFormat> monoClientFormat(const AudioFormat& input, const AudioFormat& output) {
    return mirelo::monoClientFormat(input, output);
  }
  static RoomResult<bool> startWithVoiceProcessingFallback(const std::function<RoomResult<>(bool)>& start,
                                                           const std::function<void()>& stop) {
    return mirelo::startWithVoiceProcessingFallback(start, stop);
  }

  static bool matchesGuest(std::string_view seat, std::string_view url) { return mirelo::matchesGuest(seat, url); }
  static std::span<const std::string_view> appBundles(std::string_view seat) {
    return valuesOf(mirelo::appBundles, seat);
  }
  static RoomResult<GuestTapPlan> guestTapPlan(std::string_view seat, bool running,
                                               const std::optional<std::string>& bundle,
                                               std::span<const ProcessID> processes,
                                               std::span<const std::string> processBundles, bool bundleIDsSupported) {
    return mirelo::guestTapPlan(seat, running, bundle, processes, processBundles, bundleIDsSupported);
  }
  static std::string guestProcessNotReady(std::string_view seat) { return mirelo::guestProcessNotReady(seat); }
  static LateTapAction lateTapAction(std::span<const ProcessID> current, std::span<const ProcessID> attached) {
    return mirelo::lateTapAction(current, attached);
  }
  static void receiveGuestTap(std::span<const AudioBuffer> input, std::string_view seat, double rate,
                              FloorMixer& mixer, const OnAudio* onAudio, double now) {
    mirelo::receiveGuestTap(input, seat, rate, mixer, onAudio, now);
  }

  // The chair's recording, read as "play" reads it; only rates a device can run at, since the
  // gate's check renders a number of blocks per chunk that grows as the rate falls.
  static RoomResult<Recording> readRecording(const std::string& path);

  // The tasks at once, each on a thread of its own; returns when all have ended.
  static void concurrently(std::vector<std::function<void()>> tasks);
};

}  // namespace mirelo::selftest
