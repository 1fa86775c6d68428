#pragma once
// A bounded first-in-first-out queue of mono 32-bit float samples that never grows: when it is
// full, the newest sample overwrites the oldest. It locks nothing; its owner keeps it under the
// floor mixer's lock.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace mirelo {

inline constexpr std::int64_t kRingCapacity = 192'000;

// Not finite: 0; otherwise clamped to [-1, 1].
inline float sanitize(float sample) {
  if (!std::isfinite(sample)) return 0.0f;
  return sample < -1.0f ? -1.0f : sample > 1.0f ? 1.0f : sample;
}

class SampleRing {
 public:
  SampleRing();

  void append(float sample);
  void append(std::span<const float> samples);
  // The oldest sample, removed; 0 on an empty ring.
  float next();
  // Empties the ring; the stored samples stay as they are.
  void clear();
  // Drops up to `n` of the oldest samples.
  void discardOldest(std::int64_t n);

  std::int64_t read() const { return read_; }
  std::int64_t count() const { return count_; }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  // Zeroed by calloc: fresh pages from the system, so a ring costs memory only as far as it
  // has been filled.
  std::unique_ptr<float[], Free> data_;
  std::int64_t read_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace mirelo
