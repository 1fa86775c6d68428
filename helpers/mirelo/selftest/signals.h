#pragma once
// The run's synthetic audio: constant-level blocks, PCM buffers laid out as a device lays them
// out, a format's stream description, and the two ways the run looks at the BlackHole feed.
// Every level names its source, so a rendered sample tells which seat was heard; buffers are
// filled with a level of their own before every render, so a sample left unwritten shows.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "helpers/mirelo/audio.h"
#include "helpers/mirelo/selftest/check.h"

namespace mirelo::selftest {

inline constexpr std::uint32_t kBlock = 480;  // 10 ms at 48 kHz
inline constexpr float kNoisePeak = 0.003f;   // the dither's peak: nothing but dither stays below
inline constexpr float kFeedPrefill = 0.9f;
inline constexpr float kDevicePrefill = 0.8f;

inline std::vector<float> block(float level, std::size_t samples = kBlock) { return std::vector<float>(samples, level); }

// 32-bit float audio of one format: one buffer of every channel interleaved, or one buffer a
// channel.
class PCMBuffer {
 public:
  PCMBuffer(const AudioFormat& format, std::uint32_t frames);
  PCMBuffer(const PCMBuffer&) = delete;
  PCMBuffer& operator=(const PCMBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frames() const { return frames_; }
  // The buffer list a device callback fills.
  std::span<AudioBuffer> buffers() { return list_; }
  void fill(float level);
  // Every buffer's samples, in buffer order.
  const std::vector<float>& samples() const { return data_; }
  // One channel of a non-interleaved buffer.
  std::span<const float> channel(std::size_t index) const;

 private:
  AudioFormat format_;
  std::uint32_t frames_;
  std::vector<float> data_;
  std::vector<AudioBuffer> list_;
};

// How a device would describe a stream of this format: linear PCM, packed, native-endian.
StreamDescription streamDescription(const AudioFormat& format);

// The dither alone: samples present, all finite within the peak, some above half of it (no
// seat's audio, no digital silence). Three checks.
void checkNoiseFloor(Run& run, std::span<const float> samples,
                     std::source_location where = std::source_location::current());

// Every sample strictly within `tolerance` of `level`.
bool allNear(std::span<const float> samples, float level, double tolerance);
bool allEqual(std::span<const float> samples, float level);

// A block of the BlackHole mixer's feed: a buffer of the format pre-filled with 0.9, rendered
// by the mixer, its samples in buffer order.
template <class Mixer>
std::vector<float> feedBuffer(Mixer& mixer, const AudioFormat& format, std::uint32_t count, double now) {
  PCMBuffer buffer(format, count);
  buffer.fill(kFeedPrefill);
  mixer.renderBlackHole(buffer.buffers(), now);
  return buffer.samples();
}

}  // namespace mirelo::selftest
