/*
 * Keeps the samples in a circular buffer: read_ marks the oldest, and a new one lands count_
 * places further on, so nothing is ever shifted.
 */
#include "helpers/mirelo/ring.h"

#include <algorithm>
#include <new>

namespace mirelo {

SampleRing::SampleRing() : data_(static_cast<float*>(std::calloc(static_cast<std::size_t>(kRingCapacity), sizeof(float)))) {
  if (!data_) throw std::bad_alloc();
}

void SampleRing::append(float sample) {
  if (count_ == kRingCapacity) {
    read_ = read_ + 1 == kRingCapacity ? 0 : read_ + 1;
    --count_;
  }
  std::int64_t at = read_ + count_;
  // Both terms are below the capacity here, so one subtraction wraps the sum: 191,999 + 2 becomes
  // 1.
  if (at >= kRingCapacity) at -= kRingCapacity;
  data_[at] = sanitize(sample);
  ++count_;
}

void SampleRing::append(std::span<const float> samples) {
  for (const float sample : samples) append(sample);
}

float SampleRing::next() {
  if (count_ == 0) return 0.0f;
  const float sample = data_[read_];
  read_ = read_ + 1 == kRingCapacity ? 0 : read_ + 1;
  --count_;
  return sample;
}

void SampleRing::clear() {
  read_ = 0;
  count_ = 0;
}

void SampleRing::discardOldest(std::int64_t n) {
  // A negative n drops nothing, and one above count_ empties the ring.
  n = std::clamp<std::int64_t>(n, 0, count_);
  read_ = (read_ + n) % kRingCapacity;
  count_ -= n;
}

}  // namespace mirelo
