#pragma once
// The stereo signal the guest apps hear on their BlackHole input. The device sets the pace: its
// IO callback asks for a block and the feed renders exactly that many frames from the ring of
// the seat the mixer names. Each seat's audio is resampled to the device rate as it arrives
// (linear interpolation whose phase carries from block to block), at most a quarter of a
// second of it is kept, and every output sample carries a low triangular dither, so the guests
// never hear digital silence.
//
// The feed locks nothing: the floor mixer owns it and calls it only under its own lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "helpers/mirelo/audio.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/ring.h"
#include "helpers/mirelo/values.h"

namespace mirelo {

inline constexpr float ditherPeak = 0.003f;
inline constexpr double kMinFeedRate = 8'000;
inline constexpr double kMaxFeedRate = 192'000;
inline constexpr const char* kFeedRateFailure = "BlackHole must provide a valid native stereo Float32 output format.";

class ClockedStereoFeed {
 public:
  static constexpr int channels = 2;

  ClockedStereoFeed() = default;

  // The device's rate, 8,000 to 192,000 Hz; otherwise nothing changes.
  std::expected<void, RoomFailure> start(double sampleRate);
  void stop();
  // Empties every ring and forgets every seat's phase and last sample.
  void clear();

  // A block of one seat's mono samples at `rate`; dropped unless the feed runs, the seat has a
  // ring and the rate lies within 8,000 to 192,000 Hz.
  void receive(std::span<const float> samples, std::string_view seat, double rate);
  // The same with the seat's index in audioSeats.
  void receiveAt(std::span<const float> samples, std::size_t seat, double rate);

  // Fills the buffers: the seat's queued audio at half level on both channels plus dither, or
  // dither alone without a seat. Silence, not counted, unless the feed runs and the buffers
  // hold exactly two channels in all.
  void render(std::span<AudioBuffer> buffers, std::optional<std::string_view> seat);
  void renderAt(std::span<AudioBuffer> buffers, std::optional<std::size_t> seat);

  double sampleRate() const { return sampleRate_; }
  bool running() const { return running_; }
  std::uint64_t framesWritten() const { return framesWritten_; }
  // The seat's ring at the device rate; null when the seat has none.
  SampleRing* ring(std::string_view seat);

 private:
  float dither();

  std::uint32_t noiseState_ = 1'831'565'813u;
  double sampleRate_ = 48'000;
  bool running_ = false;
  std::uint64_t framesWritten_ = 0;
  std::array<SampleRing, kSeatCount> rings_{};
  std::array<double, kSeatCount> phases_{};
  std::array<float, kSeatCount> previous_{};
};

}  // namespace mirelo
