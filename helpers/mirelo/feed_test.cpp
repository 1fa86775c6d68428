// The sample ring and the feed: what reaches a ring, how it is rendered, and its dither.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "helpers/mirelo/feed.h"
#include "helpers/mirelo/ring.h"

namespace mirelo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> drain(SampleRing& ring) {
  std::vector<float> out;
  while (ring.count() > 0) out.push_back(ring.next());
  return out;
}

// Finite samples are clamped to -1 through 1, so 1.5 is stored as 1 and -3 as -1, while NaN and
// both infinities become 0. Clamping before the finite check would turn infinity into 1.
TEST(SampleRingTest, StoresSanitisedSamples) {
  struct Case {
    float in;
    float stored;
  } cases[] = {{std::nanf(""), 0}, {kInf, 0}, {-kInf, 0}, {1.5f, 1}, {-3, -1}, {0.25f, 0.25f}, {-1, -1}};
  for (const auto& c : cases) {
    SampleRing ring;
    ring.append(c.in);
    EXPECT_EQ(ring.next(), c.stored) << c.in;
  }
}

TEST(SampleRingTest, EmptyRingAnswersZeroAndFullRingLosesItsOldest) {
  SampleRing ring;
  EXPECT_EQ(ring.next(), 0);
  EXPECT_EQ(ring.read(), 0);
  EXPECT_EQ(ring.count(), 0);

  // The inclusive bound appends kRingCapacity + 1 samples, one more than fits, so sample 0 is
  // overwritten and the count stays at the capacity.
  for (std::int64_t i = 0; i <= kRingCapacity; ++i) ring.append(static_cast<float>(i) / 1e6f);
  EXPECT_EQ(ring.count(), kRingCapacity);
  EXPECT_EQ(ring.next(), 1 / 1e6f);  // the first one appended is gone
  // Past the wrap the order holds.
  ring.append(0.5f);
  // The next() above freed one slot and the append filled it, so the ring is full again: it runs
  // from sample 2 to 0.5, with samples 0 and 1 gone.
  std::vector<float> rest = drain(ring);
  ASSERT_EQ(rest.size(), static_cast<std::size_t>(kRingCapacity));
  EXPECT_EQ(rest.front(), 2 / 1e6f);
  EXPECT_EQ(rest.back(), 0.5f);
  EXPECT_EQ(ring.next(), 0);
}

// A stereo layout for render: one interleaved buffer, or one buffer per channel, or others.
struct Layout {
  std::vector<std::uint32_t> channels;
  // Owns the samples that the data pointers in buffers refer to. Copying a Layout leaves the
  // copy's pointers on the storage of the original.
  std::vector<std::vector<float>> storage;
  std::vector<AudioBuffer> buffers;

  // The fill of 7 is far outside what render writes, so a sample it leaves untouched fails both
  // the zero check and the dither bound.
  Layout(std::vector<std::uint32_t> channelCounts, std::size_t frames, float fill = 7) : channels(std::move(channelCounts)) {
    for (auto c : channels) storage.emplace_back(frames * c, fill);
    for (std::size_t i = 0; i < channels.size(); ++i)
      buffers.push_back({channels[i], static_cast<std::uint32_t>(storage[i].size() * 4), storage[i].data()});
  }
  std::vector<float> all() const {
    std::vector<float> out;
    for (const auto& s : storage) out.insert(out.end(), s.begin(), s.end());
    return out;
  }
};

TEST(ClockedStereoFeedTest, StartTakesOnlyDeviceRates) {
  struct Case {
    double rate;
    bool ok;
  } cases[] = {{7'999, false}, {192'001, false}, {std::nan(""), false}, {INFINITY, false}, {8'000, true}, {192'000, true}};
  for (const auto& c : cases) {
    ClockedStereoFeed feed;
    auto started = feed.start(c.rate);
    EXPECT_EQ(started.has_value(), c.ok) << c.rate;
    EXPECT_EQ(feed.running(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(started.error().message, kFeedRateFailure);
      // 48,000 is the rate a new feed holds, so finding it here shows that the refused start
      // changed nothing.
      EXPECT_EQ(feed.sampleRate(), 48'000);
    } else {
      EXPECT_EQ(feed.sampleRate(), c.rate);
      EXPECT_EQ(feed.framesWritten(), 0u);
    }
  }
}

TEST(ClockedStereoFeedTest, RendersOnlyStereoLayoutsWhileRunning) {
  struct Case {
    std::vector<std::uint32_t> channels;
    bool counted;
  } cases[] = {{{2}, true}, {{1, 1}, true}, {{1}, false}, {{3}, false}, {{2, 1}, false}, {{}, false}};
  // The channels of the buffers are added up and have to make two: {2} and {1, 1} do, {2, 1} makes
  // 3 and an empty list 0. A refused layout is still overwritten with zeros.
  for (const auto& c : cases) {
    ClockedStereoFeed feed;
    ASSERT_TRUE(feed.start(48'000));
    Layout layout(c.channels, 512);
    feed.render(layout.buffers, std::nullopt);
    EXPECT_EQ(feed.framesWritten(), c.counted ? 512u : 0u) << c.channels.size();
    for (float v : layout.all()) {
      if (c.counted) ASSERT_LT(std::abs(v), ditherPeak);
      else ASSERT_EQ(v, 0);
    }
  }

  // A buffer without data ends the block in silence.
  ClockedStereoFeed feed;
  ASSERT_TRUE(feed.start(48'000));
  Layout layout({1, 1}, 64);
  // The channel count is still right, so the null pointer alone stops the block; the first buffer
  // has to lose its fill of 7 all the same.
  layout.buffers[1].data = nullptr;
  feed.render(layout.buffers, std::nullopt);
  EXPECT_EQ(feed.framesWritten(), 0u);
  for (float v : layout.storage[0]) ASSERT_EQ(v, 0);

  // Not running: zeros, no dither, the count kept.
  ClockedStereoFeed stopped;
  Layout quiet({2}, 512);
  stopped.render(quiet.buffers, "you");
  EXPECT_EQ(stopped.framesWritten(), 0u);
  for (float v : quiet.all()) ASSERT_EQ(v, 0);
}

TEST(ClockedStereoFeedTest, SeatAudioAtHalfLevelUnderADitherOfTheRightSize) {
  ClockedStereoFeed feed;
  ASSERT_TRUE(feed.start(48'000));
  const std::vector<float> loud(4'000, 0.4f);
  // 4,000 samples are below the 12,000 kept at 48,000 Hz, so the render below has a sample for
  // each frame, and 0.4 at half level gives 0.2 throughout.
  feed.receive(loud, "chair", 48'000);
  Layout layout({1, 1}, 4'000);
  feed.render(layout.buffers, "chair");
  for (float v : layout.all()) ASSERT_NEAR(v, 0.2f, ditherPeak);
  // Each channel has its own dither.
  EXPECT_NE(layout.storage[0], layout.storage[1]);

  // Dither alone: triangular, RMS 0.003 / sqrt(6).
  Layout silence({2}, 48'000);
  // The expected RMS is about 0.001225, inside the limits below. Uniform noise with the same peak
  // would give 0.003 / sqrt(3), about 0.00173, and fail.
  feed.render(silence.buffers, std::nullopt);
  const auto samples = silence.all();
  const double sum = std::accumulate(samples.begin(), samples.end(), 0.0, [](double s, float v) { return s + double(v) * v; });
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  EXPECT_GE(rms, 0.00115);
  EXPECT_LE(rms, 0.0013);
}

TEST(ClockedStereoFeedTest, ResamplesEachSeatIntoItsRing) {
  // At the device rate every sample is itself, sanitised.
  ClockedStereoFeed same;
  ASSERT_TRUE(same.start(48'000));
  const std::vector<float> block = {0.1f, -0.5f, 2.0f, std::nanf(""), -kInf, 0.75f};
  same.receive(block, "dot", 48'000);
  EXPECT_EQ(drain(*same.ring("dot")), (std::vector<float>{0.1f, -0.5f, 1.0f, 0.0f, 0.0f, 0.75f}));

  // Twice the device rate: every second sample, interpolated onto the output clock.
  ClockedStereoFeed half;
  ASSERT_TRUE(half.start(24'000));
  // The ratio is 48,000 / 24,000 = 2, so four inputs give two outputs, which fall on the second
  // and fourth sample.
  half.receive(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, "dot", 48'000);
  EXPECT_EQ(drain(*half.ring("dot")), (std::vector<float>{0.2f, 0.4f}));

  // One second at the device rate keeps only the newest quarter second.
  ClockedStereoFeed second;
  ASSERT_TRUE(second.start(48'000));
  std::vector<float> ramp(48'000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 48'000.0f;
  // A quarter of 48,000 is 12,000, so samples 0 to 35,999 are pushed out and 36,000 is the oldest
  // left.
  second.receive(ramp, "you", 48'000);
  auto kept = drain(*second.ring("you"));
  ASSERT_EQ(kept.size(), 12'000u);
  EXPECT_EQ(kept.front(), ramp[36'000]);
  EXPECT_EQ(kept.back(), ramp.back());

  // Rates the feed does not take, a seat without a ring, or a stopped feed: nothing.
  ClockedStereoFeed refusing;
  ASSERT_TRUE(refusing.start(48'000));
  for (double rate : {7'999.0, 192'001.0, std::nan(""), 0.0}) refusing.receive(block, "dot", rate);
  refusing.receive(block, "guest", 48'000);
  EXPECT_EQ(refusing.ring("dot")->count(), 0);
  EXPECT_EQ(refusing.ring("guest"), nullptr);
  refusing.stop();
  refusing.receive(block, "dot", 48'000);
  EXPECT_EQ(refusing.ring("dot")->count(), 0);
}

// 4,410 samples at 44,100 Hz last 100 ms, which is 4,800 samples at 48,000 Hz. The comparison is
// exact, so the phase and the last sample have to pass from one block of 441 to the next
// unchanged.
TEST(ClockedStereoFeedTest, BlocksJoinWithoutASeam) {
  std::vector<float> input(4'410);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.05f) * 0.8f;

  ClockedStereoFeed whole;
  ASSERT_TRUE(whole.start(48'000));
  whole.receive(input, "chair", 44'100);

  ClockedStereoFeed pieces;
  ASSERT_TRUE(pieces.start(48'000));
  for (std::size_t at = 0; at < input.size(); at += 441)
    pieces.receive(std::span(input).subspan(at, 441), "chair", 44'100);

  const auto expected = drain(*whole.ring("chair"));
  EXPECT_EQ(expected.size(), 4'800u);
  EXPECT_EQ(drain(*pieces.ring("chair")), expected);
}

TEST(ClockedStereoFeedTest, StopAndClearEmptyTheRingsButKeepTheDitherGoing) {
  ClockedStereoFeed a;
  ClockedStereoFeed b;
  ASSERT_TRUE(a.start(48'000));
  ASSERT_TRUE(b.start(48'000));
  Layout first({2}, 100);
  // Both feeds begin with the same generator state and draw the same amount of dither here, so a
  // later difference would come from the restart.
  a.render(first.buffers, std::nullopt);
  b.render(first.buffers, std::nullopt);
  // `b` is stopped and started again: the generator is not reseeded, so both go on alike.
  b.receive(std::vector<float>(100, 0.3f), "dot", 48'000);
  b.stop();
  EXPECT_EQ(b.ring("dot")->count(), 0);
  EXPECT_EQ(b.framesWritten(), 100u);
  ASSERT_TRUE(b.start(48'000));
  EXPECT_EQ(b.framesWritten(), 0u);
  Layout fromA({2}, 100);
  Layout fromB({2}, 100);
  a.render(fromA.buffers, std::nullopt);
  // If the queued 0.3 had survived the stop, this output would lie near 0.15 and differ from the
  // dither of a.
  b.render(fromB.buffers, "dot");
  EXPECT_EQ(fromA.all(), fromB.all());
}

}  // namespace
}  // namespace mirelo
