// The devices on a real PulseAudio server started by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "helpers/mirelo/pulse/devices.h"
#include "tests/support/env.h"
#include "tests/support/sound_server.h"

namespace mirelo::pulse {
namespace {

using namespace std::chrono_literals;

class PulseDevicesTest : public testsupport::IsolatedTest {
 protected:
  // The cache follows the server's events: wait until it shows what the test expects.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the deadline, so one that already holds returns at once and
    // one that never holds costs about 10 seconds.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(PulseDevicesTest, WithoutAServerThereIsNothing) {
  // Nothing listens at this path. The connection object still exists, and the queries give empty
  // results instead of failing.
  auto devices = PulseDevices::connect({.server = "unix:" + (env.root() / "no-server").string()});
  EXPECT_FALSE(devices->connected());
  EXPECT_EQ(devices->blackHoleDevice(), std::nullopt);
  EXPECT_EQ(devices->defaultDevices(), RoomDefaultDevices{});
}

TEST_F(PulseDevicesTest, TheFirstMatchingSinkIsTheDeviceAsSinksComeAndGo) {
  testsupport::SoundServer sound(env.root() / "sound");
  sound.add_null_sink("speakers", "Built-in Speakers");
  auto first = sound.add_null_sink("blackhole_2ch", "BlackHole 2ch");
  // The capitals differ from the first sink's on purpose: the match is made on the lowercased
  // description, so both sinks qualify and the lower index wins.
  auto second = sound.add_null_sink("blackhole_2ch_b", "BLACKHOLE 2ch (second)");
  // The id is worked out here from the server's own index, not through sinkDevice, so a wrong
  // mapping there would show.
  const DeviceID firstID = sound.sink_index("blackhole_2ch") + 1;
  const DeviceID secondID = sound.sink_index("blackhole_2ch_b") + 1;

  auto devices = PulseDevices::connect({.server = sound.address()});
  ASSERT_TRUE(devices->connected());
  EXPECT_EQ(devices->blackHoleDevice(), firstID);

  // With the lower index gone, the second sink becomes the first match. The change arrives as a
  // server event, hence the wait.
  sound.remove(first);
  EXPECT_TRUE(eventually([&] { return devices->blackHoleDevice() == secondID; }));
  sound.remove(second);
  EXPECT_TRUE(eventually([&] { return devices->blackHoleDevice() == std::nullopt; }));
  sound.add_null_sink("blackhole_again", "BlackHole 2ch");
  // The new sink has an index of its own, so its id is read from the server again.
  const DeviceID againID = sound.sink_index("blackhole_again") + 1;
  EXPECT_TRUE(eventually([&] { return devices->blackHoleDevice() == againID; }));
}

TEST_F(PulseDevicesTest, DefaultsAsDeviceIDs) {
  testsupport::SoundServer sound(env.root() / "sound");
  sound.add_null_sink("blackhole_2ch", "BlackHole 2ch");
  sound.pactl({"load-module", "module-sine-source", "source_name=mic", "rate=48000"});
  // No line here adds test_sink: the sound server brings it along.
  const DeviceID speakers = sound.sink_index("test_sink") + 1;
  const DeviceID blackHole = sound.sink_index("blackhole_2ch") + 1;
  // This source monitors no sink, so its id carries bit 31.
  const DeviceID mic = (sound.source_index("mic") + 1) | kSourceBit;

  auto devices = PulseDevices::connect({.server = sound.address()});
  ASSERT_TRUE(devices->connected());
  struct Case {
    const char* sink;
    const char* source;
    // The values are in the order input, output: {mic, speakers} means recording from mic and
    // playing to test_sink.
    RoomDefaultDevices expected;
  } cases[] = {
      {"test_sink", "mic", {mic, speakers}},
      // A sink's monitor is that sink as an input: BlackHole as the default input.
      {"test_sink", "blackhole_2ch.monitor", {blackHole, speakers}},
      {"blackhole_2ch", "mic", {mic, blackHole}},
  };
  for (const auto& c : cases) {
    // Each case sets both defaults, so it does not lean on the one before. The two changes can
    // reach the cache apart, and the wait ends once both show.
    sound.pactl({"set-default-sink", c.sink});
    sound.pactl({"set-default-source", c.source});
    EXPECT_TRUE(eventually([&] { return devices->defaultDevices() == c.expected; })) << c.sink << " " << c.source;
  }
}

}  // namespace
}  // namespace mirelo::pulse
