#pragma once
// The guest apps and their private process taps. A tap takes a guest app's audio off the
// speakers (muted there, private to the helper) and hands every block to the floor mixer,
// which lets it through only while the seat holds the floor; blocks it accepts go on to the
// seat's speech recognition through the tap's audio handler.
//
// A tap lives on the control queue; its IO procedure runs on the tap's own thread and reaches
// only the mixer and the handler, through state it holds weakly.

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/mirelo/audio.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/mixer.h"
#include "helpers/mirelo/platform.h"

namespace mirelo {

inline constexpr const char* kFloat32Required = "App audio must provide Float32 PCM; the seat stays gated.";

// The seat's app: the name of its bundle (here its desktop entry) and its display name.
std::string appFilename(std::string_view seat);
std::string guestAppName(std::string_view seat);
// The seat is a guest seat and the bundle's last path component is the seat's file name.
bool matchesGuest(std::string_view seat, std::string_view url);

// "<app> hasn’t started its audio yet. Wait a moment, then retry Call."
std::string guestProcessNotReady(std::string_view seat);

// The processes or bundles a new tap follows: with bundle taps, every non-empty process bundle,
// the app's bundle and its ".helper", sorted, with restore; without, the processes.
RoomResult<GuestTapPlan> guestTapPlan(std::string_view seat, bool running, const std::optional<std::string>& bundle,
                                      std::span<const ProcessID> processes,
                                      std::span<const std::string> processBundles, bool bundleIDsSupported);

enum class LateTapAction { wait, attached, rearm };
LateTapAction lateTapAction(std::span<const ProcessID> current, std::span<const ProcessID> attached);

using OnAudio = std::function<void(AudioBlock block)>;

// One block from a tap: the first buffer's first channel, to the mixer; to `onAudio` as well
// when the mixer took it.
void receiveGuestTap(std::span<const AudioBuffer> input, std::string_view seat, double rate, FloorMixer& mixer,
                     const OnAudio* onAudio, double now);

class GuestTap {
 public:
  // Builds and starts a tap on the seat's running app; on failure nothing of it stays.
  static RoomResult<std::shared_ptr<GuestTap>> create(const std::string& seat, std::shared_ptr<FloorMixer> mixer,
                                                      const Platform& platform);
  GuestTap(const GuestTap&) = delete;
  GuestTap& operator=(const GuestTap&) = delete;
  // Closes it; its handler is dropped.
  ~GuestTap();

  void close();
  std::vector<ProcessID> attachedProcesses();

  const std::string& seat() const { return seat_; }
  const GuestTapPlan& plan() const { return plan_; }
  // Armed before the app had any audio process.
  bool armedLate = false;

  void setOnAudio(OnAudio onAudio);
  std::shared_ptr<const OnAudio> onAudio() const;

 private:
  struct Shared;
  GuestTap(std::string seat, GuestTapPlan plan);

  const std::string seat_;
  const GuestTapPlan plan_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ProcessTap> tap_;
};

}  // namespace mirelo
