#pragma once
// The helper's own audio types: device buffers, formats and stream descriptions, and the mono
// blocks that recognition is fed. No platform code.

#include <cstdint>
#include <vector>

namespace mirelo {

// One buffer of a device's buffer list: `channels` interleaved 32-bit float channels in `bytes`
// bytes at `data`.
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t bytes = 0;
  void* data = nullptr;
};

enum class CommonFormat { float32, float64, int16, int32, other };

struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  bool interleaved = false;
  CommonFormat common = CommonFormat::float32;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// 32-bit float, one buffer per channel.
inline AudioFormat standardFormat(double sampleRate, std::uint32_t channels) {
  return {sampleRate, channels, false, CommonFormat::float32};
}

// A device's stream as the hardware describes it, field for field.
struct StreamDescription {
  double sampleRate = 0;
  std::uint32_t formatID = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

inline constexpr std::uint32_t kFormatLinearPCM = 0x6c70636d;  // 'lpcm'
inline constexpr std::uint32_t kFormatFlagIsFloat = 1;
inline constexpr std::uint32_t kFormatFlagIsBigEndian = 2;
inline constexpr std::uint32_t kFormatFlagIsPacked = 8;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 32;

// Native-endian packed 32-bit float, `channels` interleaved.
inline StreamDescription floatStream(double sampleRate, std::uint32_t channels) {
  return {sampleRate,   kFormatLinearPCM, kFormatFlagIsFloat | kFormatFlagIsPacked, 4 * channels, 1, 4 * channels,
          channels,     32};
}

// Mono samples of one seat at their rate: a copy made for recognition.
struct AudioBlock {
  std::vector<float> samples;
  double sampleRate = 0;
};

}  // namespace mirelo
