// The run's fake device and failure line: a fixture that lied about what the output did would
// make the device checks pass whatever the output does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/mirelo/selftest/check.h"
#include "helpers/mirelo/selftest/output_fixture.h"

namespace mirelo::selftest {
namespace {

using Events = std::vector<std::string>;

// Fails four events in turn and expects the log to end with the failing one.
TEST(OutputFixtureTest, RecordsEachCallBeforeItsInjectedFailure) {
  struct Case {
    const char* failure;
    Events events;
    const char* message;
    std::size_t usage;  // stream-usage calls that succeeded
  } cases[] = {
      {"create", {"format", "create"}, "Synthetic create failure", 0},
      {"input-off", {"format", "create", "input-off"}, "Synthetic stream usage failure", 0},
      {"output-on", {"format", "create", "input-off", "output-on"}, "Synthetic stream usage failure", 1},
      {"start", {"format", "create", "input-off", "output-on", "start"}, "Synthetic start failure", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    OutputFixture fixture(c.failure);
    // Despite its name this is true while nothing has failed: it starts as success, and each later
    // call runs only if the one before it succeeded.
    RoomResult<> failed;
    IOProcID io = 0;
    ASSERT_TRUE(fixture.streamFormat(71));
    if (auto made = fixture.create(71, [](std::span<AudioBuffer>) {})) {
      io = *made;
      failed = fixture.setStreamUsage(71, io, StreamScope::input, false);
      if (failed) failed = fixture.setStreamUsage(71, io, StreamScope::output, true);
      if (failed) failed = fixture.start(71, io);
    } else {
      failed = std::unexpected(made.error());
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(replyText(failed.error()), c.message);
    EXPECT_EQ(fixture.events(), c.events);
    // One 71 per event, so the failing call must have logged its device too.
    EXPECT_EQ(fixture.devices(), std::vector<DeviceID>(c.events.size(), 71));
    // When "output-on" fails, the input record is already stored, hence 1 there.
    EXPECT_EQ(fixture.usage().size(), c.usage);
  }
}

TEST(OutputFixtureTest, StreamUsageNamesOnlyTheProcedureItHandedOut) {
  OutputFixture fixture;
  const IOProcID first = *fixture.create(71, [](std::span<AudioBuffer>) {});
  const IOProcID second = *fixture.create(71, [](std::span<AudioBuffer>) {});
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(*OutputFixture().create(71, [](std::span<AudioBuffer>) {}), second);  // new in every fixture too

  ASSERT_TRUE(fixture.setStreamUsage(71, second, StreamScope::input, false));
  ASSERT_TRUE(fixture.setStreamUsage(71, second, StreamScope::output, true));
  ASSERT_TRUE(fixture.setStreamUsage(71, first, StreamScope::output, true));  // a stale procedure
  const auto& usage = fixture.usage();
  ASSERT_EQ(usage.size(), 3u);
  // Disabling gives a 0 for each of the 2 input streams, enabling a 1 for each of the 3 output
  // streams.
  EXPECT_EQ(usage[0].flags, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(usage[1].flags, (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_TRUE(usage[0].matchesIO);
  EXPECT_TRUE(usage[1].matchesIO);
  // This record does name the procedure passed in, first, but the fixture's current token is
  // second, so only that comparison fails.
  EXPECT_FALSE(usage[2].matchesIO);
}

TEST(OutputFixtureTest, RendersThroughItsCallbackUntilClosed) {
  OutputFixture fixture;
  // 4 frames in 2 channels, which is why samples() holds 8 values.
  PCMBuffer buffer(fixture.format, 4);
  buffer.fill(0.8f);
  fixture.render(buffer);  // nothing registered yet
  EXPECT_EQ(buffer.samples(), std::vector<float>(8, 0.8f));

  const IOProcID io = *fixture.create(71, [](std::span<AudioBuffer> out) {
    // A failed ASSERT returns from the callback only; the buffer then keeps its 0.8 and the
    // comparison after render fails as well.
    ASSERT_EQ(out.size(), 2u);  // one buffer a channel
    // Bytes become a count of floats: 16 bytes are the 4 frames of one channel.
    for (auto& b : out) std::fill_n(static_cast<float*>(b.data), b.bytes / 4, 0.25f);
  });
  fixture.render(buffer);
  EXPECT_EQ(buffer.samples(), std::vector<float>(8, 0.25f));

  fixture.close(71, io);
  EXPECT_FALSE(fixture.hasCallback());
  // Refilled so that a callback still in use would show up as 0.25.
  buffer.fill(0.8f);
  fixture.render(buffer);
  EXPECT_EQ(buffer.samples(), std::vector<float>(8, 0.8f));
}

TEST(SelfTestFailureLineTest, NamesLineAndGroupOnOneLine) {
  EXPECT_EQ(failureLine(88, "engine/5", ""), "self-test failed at line 88 (engine/5)");
  // The line feed and the carriage return each become a space, so the expected text ends in one.
  // The empty message above loses its colon too.
  EXPECT_EQ(failureLine(9, "floor/9", "a.wav: Format\nnot recognised.\r"),
            "self-test failed at line 9 (floor/9): a.wav: Format not recognised. ");
}

}  // namespace
}  // namespace mirelo::selftest
