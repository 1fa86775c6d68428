/*
 * Brings each seat's samples to one output rate and renders a chosen seat as quiet, dithered
 * two-channel sound. receiveAt resamples into the seat's own ring, and renderAt drains only the
 * ring it is asked for, while the others fill up to their cap. Until start succeeds, samples are
 * dropped and rendering gives zeros.
 */
#include "helpers/mirelo/feed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace mirelo {
namespace {

bool validRate(double rate) { return std::isfinite(rate) && rate >= kMinFeedRate && rate <= kMaxFeedRate; }

}  // namespace

std::expected<void, RoomFailure> ClockedStereoFeed::start(double sampleRate) {
  // A refused rate changes nothing: a feed already running keeps its rate and samples.
  if (!validRate(sampleRate)) return std::unexpected(RoomFailure{kFeedRateFailure});
  clear();
  sampleRate_ = sampleRate;
  framesWritten_ = 0;
  running_ = true;
  return {};
}

void ClockedStereoFeed::stop() {
  running_ = false;
  clear();
}

void ClockedStereoFeed::clear() {
  for (auto& ring : rings_) ring.clear();
  phases_.fill(0);
  previous_.fill(0);
}

void ClockedStereoFeed::receive(std::span<const float> samples, std::string_view seat, double rate) {
  if (auto index = seatIndex(seat)) receiveAt(samples, *index, rate);
}

void ClockedStereoFeed::receiveAt(std::span<const float> samples, std::size_t seat, double rate) {
  if (!running_ || seat >= kSeatCount || !validRate(rate)) return;
  SampleRing& ring = rings_[seat];
  // Output frames per input sample. From 24000 to 48000 r is 2, so each sample gives two frames:
  // one halfway from the previous sample (w = 0.5), then the sample itself (w = 1).
  const double r = sampleRate_ / rate;
  double p = phases_[seat];
  float q = previous_[seat];
  for (const float raw : samples) {
    const float x = sanitize(raw);
    p = p + r;
    // The tolerance keeps rounding from delaying a frame that is due; the max below then keeps the
    // phase from going negative.
    while (p + 0.0000000001 >= 1) {
      p = std::max(p - 1, 0.0);
      const auto w = static_cast<float>(1 - p / r);
      const float y = q + (x - q) * w;
      ring.append(y);  // sanitised on the way in
    }
    q = x;
  }
  phases_[seat] = p;
  previous_[seat] = q;
  // Never more than a quarter of a second behind.
  const auto keep = static_cast<std::int64_t>(sampleRate_ * 0.25);
  // At 48000 the cap is 12000 samples, so a ring holding 12500 loses its oldest 500.
  if (ring.count() > keep) ring.discardOldest(ring.count() - keep);
}

float ClockedStereoFeed::dither() {
  auto step = [this] {
    std::uint32_t x = noiseState_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noiseState_ = x;
    return static_cast<float>(x >> 8) / 16'777'216.0f;
  };
  const float u1 = step();
  const float u2 = step();
  return (u1 - u2) * ditherPeak;
}

void ClockedStereoFeed::render(std::span<AudioBuffer> buffers, std::optional<std::string_view> seat) {
  renderAt(buffers, seat ? seatIndex(*seat) : std::nullopt);
}

void ClockedStereoFeed::renderAt(std::span<AudioBuffer> buffers, std::optional<std::size_t> seat) {
  // Silence goes in first, so each early return below leaves zeros behind.
  for (const auto& buffer : buffers)
    if (buffer.data) std::memset(buffer.data, 0, buffer.bytes);
  if (!running_) return;

  std::uint32_t channelSum = 0;
  std::size_t frames = std::numeric_limits<std::size_t>::max();
  for (const auto& buffer : buffers) {
    if (!buffer.data || buffer.channels == 0) return;
    channelSum += buffer.channels;
    frames = std::min<std::size_t>(frames, (buffer.bytes / 4) / buffer.channels);
  }
  // Accepts one interleaved stereo buffer or two mono ones.
  if (channelSum != 2) return;

  SampleRing* ring = seat && *seat < kSeatCount ? &rings_[*seat] : nullptr;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = ring ? 0.5f * ring->next() : 0.0f;
    for (const auto& buffer : buffers) {
      auto* out = static_cast<float*>(buffer.data);
      for (std::uint32_t j = 0; j < buffer.channels; ++j) out[i * buffer.channels + j] = v + dither();
    }
  }
  framesWritten_ += frames;
}

SampleRing* ClockedStereoFeed::ring(std::string_view seat) {
  auto index = seatIndex(seat);
  return index ? &rings_[*index] : nullptr;
}

}  // namespace mirelo
