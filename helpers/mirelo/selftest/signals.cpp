/*
 * Builds the synthetic buffers and stream descriptions the checks feed to the engine, and judges
 * the samples that come back. A PCMBuffer keeps its samples in one vector and exposes them as a
 * device's buffer list, so what a callback writes through the list is read back through samples or
 * channel.
 */
#include "helpers/mirelo/selftest/signals.h"

#include <algorithm>

namespace mirelo::selftest {
namespace {

constexpr std::uint32_t kFormatFlagIsSignedInteger = 4;

}  // namespace

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frames)
    : format_(format), frames_(frames), data_(static_cast<std::size_t>(frames) * format.channels) {
  // Stereo at 480 frames gives one buffer of 3,840 bytes when interleaved, else two of 1,920 with
  // the second starting at sample 480. The list points into data_, which must therefore not be
  // resized.
  const std::uint32_t perBuffer = format.interleaved ? format.channels : 1;
  const std::uint32_t count = format.interleaved ? 1 : format.channels;
  for (std::uint32_t i = 0; i < count; ++i)
    list_.push_back({perBuffer, static_cast<std::uint32_t>(frames * perBuffer * sizeof(float)),
                     data_.data() + static_cast<std::size_t>(i) * frames * perBuffer});
}

void PCMBuffer::fill(float level) { std::fill(data_.begin(), data_.end(), level); }

// Needs a non-interleaved buffer and an index below the channel count.
std::span<const float> PCMBuffer::channel(std::size_t index) const {
  return std::span<const float>(data_).subspan(index * frames_, frames_);
}

StreamDescription streamDescription(const AudioFormat& format) {
  std::uint32_t bits = 32;
  std::uint32_t flags = kFormatFlagIsPacked;
  switch (format.common) {
    case CommonFormat::float32: flags |= kFormatFlagIsFloat; break;
    case CommonFormat::float64: flags |= kFormatFlagIsFloat, bits = 64; break;
    case CommonFormat::int16: flags |= kFormatFlagIsSignedInteger, bits = 16; break;
    case CommonFormat::int32: flags |= kFormatFlagIsSignedInteger; break;
    case CommonFormat::other: flags = 0; break;
  }
  if (!format.interleaved) flags |= kFormatFlagIsNonInterleaved;
  // Bytes a frame count one buffer only: stereo float32 is 8 interleaved and 4 with a buffer a
  // channel.
  const std::uint32_t bytes = bits / 8 * (format.interleaved ? format.channels : 1);
  return {format.sampleRate, kFormatLinearPCM, flags, bytes, 1, bytes, format.channels, bits};
}

void checkNoiseFloor(Run& run, std::span<const float> samples, std::source_location where) {
  // all_of passes on an empty span, so emptiness is checked first.
  run.check(!samples.empty(), where);
  run.check(std::all_of(samples.begin(), samples.end(),
                        [](float x) { return std::isfinite(x) && std::fabs(x) <= kNoisePeak; }),
            where);
  run.check(std::any_of(samples.begin(), samples.end(), [](float x) { return std::fabs(x) > kNoisePeak / 2; }),
            where);
}

// True for an empty span; a NaN sample fails, as its comparison is false.
bool allNear(std::span<const float> samples, float level, double tolerance) {
  return std::all_of(samples.begin(), samples.end(), [&](float x) {
    return std::fabs(static_cast<double>(x) - static_cast<double>(level)) < tolerance;
  });
}

bool allEqual(std::span<const float> samples, float level) {
  return std::all_of(samples.begin(), samples.end(), [&](float x) { return x == level; });
}

}  // namespace mirelo::selftest
