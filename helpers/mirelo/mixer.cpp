/*
 * Decides for each audio block whether it is queued, played or dropped, from the floor state and
 * the caller's `now`. setFloor() only notes a pending seat, and a tick() after the cooldown makes
 * it the holder, so a hand-over needs both. receive() puts the holder's blocks into its ring for
 * render() and into the feed for renderBlackHole(), so the two outputs drain independently. mic()
 * measures the owner, barges in on voice and passes the owner's samples to the feed. The revision
 * counts floor changes made by setFloor(), barge-ins and tick(), not those of activate() and
 * stopRoom().
 */
#include "helpers/mirelo/mixer.h"

#include <algorithm>
#include <cmath>

namespace mirelo {
namespace {

// Root mean square of the sanitised samples, summed in double.
float level(std::span<const float> samples) {
  // Zero divided by zero would put a NaN into the amplitudes.
  if (samples.empty()) return 0.0f;
  double sum = 0;
  for (const float raw : samples) {
    // A single NaN sample would otherwise make the whole sum NaN.
    const double x = sanitize(raw);
    sum += x * x;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace

// `seat` must be kNone or a valid index; it is not checked.
std::string FloorMixer::seatName(int seat) {
  return seat == kNone ? std::string("none") : std::string(audioSeats[static_cast<std::size_t>(seat)]);
}

void FloorMixer::setFloor(std::string_view seat, double now) {
  int s = kNone;
  if (seat != "none") {
    auto index = seatIndex(seat);
    if (!index) return;
    s = static_cast<int>(*index);
  }
  std::lock_guard guard(lock_);
  // Both must match. During a cooldown the floor is kNone while the seat is pending, so asking
  // again for that seat goes on and restarts the cooldown.
  if (floor_ == s && pending_ == s) return;
  floor_ = kNone;
  pending_ = s;
  cooldownUntil_ = now + kCooldownMs;
  // Extends the speech tail but does not shorten one that ends later; a barge-in and endPlayback()
  // overwrite it.
  speechTailUntil_ = std::max(speechTailUntil_, now + kCooldownMs);
  for (auto& ring : rings_) ring.clear();
  blackHoleFeed_.clear();
  ++revision_;
}

void FloorMixer::barge(double now) {
  std::lock_guard guard(lock_);
  bargeLocked(now);
}

// The caller holds the lock. The floor changes without waiting for tick(), yet the cooldown still
// delays the owner's samples to the guests.
void FloorMixer::bargeLocked(double now) {
  floor_ = static_cast<int>(kYou);
  pending_ = static_cast<int>(kYou);
  cooldownUntil_ = now + kCooldownMs;
  speechTailUntil_ = now + kCooldownMs;
  for (auto& ring : rings_) ring.clear();
  blackHoleFeed_.clear();
  for (std::size_t seat = 0; seat < kSeatCount; ++seat)
    if (seat != kYou) amplitudes_[seat] = 0;
  ++revision_;
  // An onset of 0 means no run of voice, as when barge() is called without one. A clock set back
  // gives 0, not a negative latency.
  lastBargeLatency_ = vadOnset_ > 0 && now - vadOnset_ >= 0 ? now - vadOnset_ : 0;
}

void FloorMixer::tick(double now) {
  std::lock_guard guard(lock_);
  // After a hand-over to "none" nothing is pending, so the floor stays empty.
  if (floor_ == kNone && pending_ != kNone && now >= cooldownUntil_) {
    floor_ = pending_;
    ++revision_;
  }
}

bool FloorMixer::receive(std::span<const float> samples, std::string_view seat, double rate, double now) {
  const auto index = seatIndex(seat);
  std::lock_guard guard(lock_);
  // `!(rate > 0)` also refuses NaN, which `rate <= 0` would let through.
  if (!index || !active_ || muted_ || floor_ != static_cast<int>(*index) || now < cooldownUntil_ || !(rate > 0))
    return false;
  // A guest that listens to the feed would hear itself. The feed takes the samples at their own
  // rate, before the conversion below.
  if (!blackHoleListeners_[*index]) blackHoleFeed_.receiveAt(samples, *index, rate);

  SampleRing& ring = rings_[*index];
  if (rate == sampleRate_) {
    ring.append(samples);
    return true;
  }
  // Converted on its own, no state carried between blocks. The length is checked as a double,
  // so a far-off rate cannot make it overflow.
  const double length = std::trunc(sampleRate_ * static_cast<double>(samples.size()) / rate);
  // At 48,000, 480 samples of 24,000 become 960. An infinite length fails the comparison, and an
  // empty block does not reach `size() - 1`, which would wrap.
  if (samples.empty() || !(length >= 1 && length <= kMixerRingLimit)) return false;
  const auto n = static_cast<std::int64_t>(length);
  const auto last = static_cast<double>(samples.size() - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    // Going from 24,000 to 48,000, the positions are 0, 0.5, 1, 1.5: the samples 0 and 0.5 become
    // 0, 0.25, 0.5, 0.5. Past the last sample both neighbours are that sample, so it is held.
    const double pos = static_cast<double>(i) * rate / sampleRate_;
    const auto lo = static_cast<std::size_t>(std::min(last, std::trunc(pos)));
    const std::size_t hi = std::min(lo + 1, samples.size() - 1);
    const auto fraction = static_cast<float>(pos - static_cast<double>(lo));
    ring.append(samples[lo] + (samples[hi] - samples[lo]) * fraction);
  }
  return true;
}

void FloorMixer::render(std::span<float> output, double now) {
  std::lock_guard guard(lock_);
  // The owner is left out, so their own voice does not come back from the speakers.
  const bool audible = active_ && !muted_ && floor_ != kNone && floor_ != static_cast<int>(kYou) &&
                       now >= cooldownUntil_;
  SampleRing* ring = audible ? &rings_[static_cast<std::size_t>(floor_)] : nullptr;
  double sum = 0;
  for (float& out : output) {
    out = ring ? ring->next() : 0.0f;
    sum += static_cast<double>(out) * out;
  }
  const auto level =
      static_cast<float>(std::sqrt(sum / static_cast<double>(std::max<std::size_t>(output.size(), 1))));
  // Seats without the floor fall back to 0 with each block; the owner's level is left to mic().
  for (std::size_t seat = 0; seat < kSeatCount; ++seat)
    if (seat != kYou) amplitudes_[seat] = static_cast<int>(seat) == floor_ ? level : 0.0f;
}

void FloorMixer::renderBlackHole(std::span<AudioBuffer> buffers, double now) {
  std::lock_guard guard(lock_);
  std::optional<std::size_t> seat;
  // Unlike in render(), the owner counts as a seat here, since the guests should hear them.
  // Without a seat the feed still gets the buffers to fill.
  if (active_ && !muted_ && now >= cooldownUntil_ && floor_ != kNone &&
      !blackHoleListeners_[static_cast<std::size_t>(floor_)])
    seat = static_cast<std::size_t>(floor_);
  blackHoleFeed_.renderAt(buffers, seat);
}

bool FloorMixer::mic(std::span<const float> samples, double now) {
  // Measured before locking, so the audio callbacks do not wait for the loop.
  const float blockLevel = level(samples);
  bool barged = false;
  {
    std::unique_lock guard(lock_);
    const bool live = active_ && !muted_;
    amplitudes_[kYou] = live ? blockLevel : 0.0f;
    if (live && blockLevel > kVoiceLevel) {
      const bool elsewhere = floor_ != static_cast<int>(kYou);
      lastVoice_ = now;
      // Only the first loud block of a run sets the onset, and it must be set before the barge-in
      // reads it.
      if (vadOnset_ == 0) vadOnset_ = now;
      // barge() takes the same non-recursive lock; holding it here would deadlock.
      guard.unlock();
      if (elsewhere) {
        barge(now);
        barged = true;
      }
    } else if (now - lastVoice_ > kVoicePauseMs) {
      // A pause of exactly 250 ms keeps the run, 251 ms ends it.
      vadOnset_ = 0;
    }
  }
  // The guests hear the owner for as long as the owner holds the floor, voice or not.
  std::lock_guard guard(lock_);
  // A block that has just barged in fails this check, as the barge-in moved the cooldown 450 ms
  // ahead.
  if (active_ && !muted_ && floor_ == static_cast<int>(kYou) && now >= cooldownUntil_)
    blackHoleFeed_.receiveAt(samples, kYou, sampleRate_);
  return barged;
}

core::Json FloorMixer::snapshot() const {
  std::lock_guard guard(lock_);
  core::Json amplitudes = core::Json::object();
  for (std::size_t seat = 0; seat < kSeatCount; ++seat) amplitudes[std::string(audioSeats[seat])] = amplitudes_[seat];
  // True means closed: only the holder's gate can be open, and muting closes that too.
  core::Json gates = core::Json::object();
  for (std::size_t seat = 0; seat < kSeatCount; ++seat)
    if (seat != kYou) gates[std::string(audioSeats[seat])] = static_cast<int>(seat) == floor_ ? muted_ : true;
  return {{"active", active_},
          {"floor", seatName(floor_)},
          {"cooldownUntil", cooldownUntil_},
          {"revision", revision_},
          {"amplitudes", std::move(amplitudes)},
          {"gates", std::move(gates)},
          {"bargeLatencyMs", lastBargeLatency_},
          {"muted", muted_}};
}

void FloorMixer::setSampleRate(double rate) {
  std::lock_guard guard(lock_);
  sampleRate_ = rate;
}

// Replaces the whole set and skips names that are no seat.
void FloorMixer::setListeners(std::span<const std::string> seats) {
  std::lock_guard guard(lock_);
  blackHoleListeners_.fill(false);
  for (const auto& seat : seats)
    if (auto index = seatIndex(seat)) blackHoleListeners_[*index] = true;
}

// The feed is cleared even when the name is no seat.
void FloorMixer::addListener(std::string_view seat) {
  std::lock_guard guard(lock_);
  if (auto index = seatIndex(seat)) blackHoleListeners_[*index] = true;
  blackHoleFeed_.clear();
}

void FloorMixer::activate() {
  std::lock_guard guard(lock_);
  active_ = true;
  floor_ = static_cast<int>(kYou);
  pending_ = static_cast<int>(kYou);
}

void FloorMixer::stopRoom() {
  std::lock_guard guard(lock_);
  active_ = false;
  floor_ = kNone;
  pending_ = kNone;
  blackHoleListeners_.fill(false);
}

void FloorMixer::setMuted(bool muted) {
  std::lock_guard guard(lock_);
  muted_ = muted;
  blackHoleFeed_.clear();
}

// Overwrites the tail, so it may also end earlier than before.
void FloorMixer::endPlayback(double now) {
  std::lock_guard guard(lock_);
  speechTailUntil_ = now + kCooldownMs;
}

std::expected<void, RoomFailure> FloorMixer::startFeed(double rate) {
  std::lock_guard guard(lock_);
  return blackHoleFeed_.start(rate);
}

void FloorMixer::stopFeed() {
  std::lock_guard guard(lock_);
  blackHoleFeed_.stop();
}

// One lock for all three values, so they describe the same moment.
FloorMixer::FeedState FloorMixer::feedState() const {
  std::lock_guard guard(lock_);
  return {blackHoleFeed_.running(), blackHoleFeed_.framesWritten(), blackHoleFeed_.sampleRate()};
}

bool FloorMixer::active() const {
  std::lock_guard guard(lock_);
  return active_;
}

bool FloorMixer::muted() const {
  std::lock_guard guard(lock_);
  return muted_;
}

double FloorMixer::sampleRate() const {
  std::lock_guard guard(lock_);
  return sampleRate_;
}

std::string FloorMixer::floor() const {
  std::lock_guard guard(lock_);
  return seatName(floor_);
}

std::string FloorMixer::pending() const {
  std::lock_guard guard(lock_);
  return seatName(pending_);
}

double FloorMixer::speechTailUntil() const {
  std::lock_guard guard(lock_);
  return speechTailUntil_;
}

// An unknown seat gives no value, an empty ring gives 0.
std::optional<std::int64_t> FloorMixer::queued(std::string_view seat) const {
  auto index = seatIndex(seat);
  if (!index) return std::nullopt;
  std::lock_guard guard(lock_);
  return rings_[*index].count();
}

}  // namespace mirelo
