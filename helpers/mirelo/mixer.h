#pragma once
// The floor mixer: one seat speaks at a time. At most one seat holds the floor; only its audio
// reaches the owner's speakers and (unless it is a guest that itself listens through BlackHole)
// the BlackHole feed the guests hear. A hand-over empties every queue and waits a 450 ms
// cooldown before the new holder is heard; the owner's voice on the microphone takes the floor
// back at once.
//
// Time is wall-clock milliseconds since 1970, passed in by the caller as `now`.
//
// Lock: one non-recursive mutex guards every field and the feed; every operation holds it for
// its whole body except mic(), which releases it before it barges. It is a leaf: nothing else is
// taken while it is held. An audio callback that runs under PulseAudio's mainloop lock may call
// in (mainloop, then mixer); nothing holding the mixer's lock ever takes the mainloop's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/feed.h"
#include "helpers/mirelo/ring.h"
#include "helpers/mirelo/values.h"

namespace mirelo {

inline constexpr double kCooldownMs = 450;
inline constexpr float kVoiceLevel = 0.035f;
inline constexpr double kVoicePauseMs = 250;
inline constexpr double kMixerRingLimit = 191'999;  // samples one converted block may hold

class FloorMixer {
 public:
  FloorMixer() = default;
  FloorMixer(const FloorMixer&) = delete;
  FloorMixer& operator=(const FloorMixer&) = delete;

  // Hands the floor to a seat of audioSeats or to "none"; anything else changes nothing.
  void setFloor(std::string_view seat, double now);
  // The owner takes the floor at once.
  void barge(double now);
  // The pending seat takes the floor once its cooldown is over.
  void tick(double now);
  // A block of a seat's samples at `rate`: true when it was queued for the owner's speakers.
  bool receive(std::span<const float> samples, std::string_view seat, double rate, double now);
  // The owner's speakers: `output` filled with the audible floor seat at unity gain.
  void render(std::span<float> output, double now);
  // The BlackHole device's block.
  void renderBlackHole(std::span<AudioBuffer> buffers, double now);
  // One microphone block at sampleRate: true exactly when it made the owner barge in.
  bool mic(std::span<const float> samples, double now);
  // The floor part of the room's status report.
  core::Json snapshot() const;

  // What the rest of the room sets, each under the lock.
  void setSampleRate(double rate);                      // the local graph's rate
  void setListeners(std::span<const std::string> seats);  // guests that hear through BlackHole
  void addListener(std::string_view seat);              // a guest joined: and the feed cleared
  void activate();                                      // the graph runs: the owner holds the floor
  void stopRoom();                                      // nobody holds the floor, no listeners
  void setMuted(bool muted);                            // and the feed cleared
  void endPlayback(double now);                         // the chair's speech tail starts

  std::expected<void, RoomFailure> startFeed(double rate);
  void stopFeed();
  struct FeedState {
    bool running = false;
    std::uint64_t frames = 0;
    double sampleRate = 0;
  };
  FeedState feedState() const;

  bool active() const;
  bool muted() const;
  double sampleRate() const;
  std::string floor() const;
  std::string pending() const;
  double speechTailUntil() const;
  // Samples queued in the seat's ring for the speakers; none when the seat has no ring.
  std::optional<std::int64_t> queued(std::string_view seat) const;

  // The fields themselves, for the self-test, which puts the floor straight into states that
  // the operations above reach only over time. `use` runs under the lock and must not call the
  // mixer.
  static constexpr int kNone = -1;
  struct Fields {
    ClockedStereoFeed& blackHoleFeed;
    std::array<bool, kSeatCount>& blackHoleListeners;
    std::array<SampleRing, kSeatCount>& rings;
    int& floor;  // an index of audioSeats, or kNone
    int& pending;
    double& cooldownUntil;
    double& speechTailUntil;
    bool& active;
    bool& muted;
    std::array<float, kSeatCount>& amplitudes;
    double& sampleRate;
  };
  template <class Use>
  decltype(auto) withFields(Use&& use) {
    std::lock_guard guard(lock_);
    Fields fields{blackHoleFeed_, blackHoleListeners_, rings_,  floor_,  pending_,    cooldownUntil_,
                  speechTailUntil_, active_,          muted_, amplitudes_, sampleRate_};
    return std::forward<Use>(use)(fields);
  }

 private:

  void bargeLocked(double now);
  static std::string seatName(int seat);

  mutable std::mutex lock_;
  ClockedStereoFeed blackHoleFeed_;
  std::array<bool, kSeatCount> blackHoleListeners_{};
  std::array<SampleRing, kSeatCount> rings_{};
  int floor_ = kNone;
  int pending_ = kNone;
  double cooldownUntil_ = 0;
  double speechTailUntil_ = 0;
  std::int64_t revision_ = 0;
  bool active_ = false;
  bool muted_ = false;
  std::array<float, kSeatCount> amplitudes_{};
  double lastVoice_ = 0;
  double vadOnset_ = 0;
  double lastBargeLatency_ = 0;
  double sampleRate_ = 48'000;
};

}  // namespace mirelo
