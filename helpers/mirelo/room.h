#pragma once
// The room: the helper's one Mirelo object. request() answers one protocol line, health() is
// the status report that every reply and status event carries, publish() writes one status
// event, stop() takes a running room back to idle, and the discovery timer keeps the report
// fresh every 2 s, room or no room.
//
// Every member but the mixer and the control queue is read and written only on the control
// queue, so no lock guards them. Work handed to timers and to other threads holds the room
// weakly.
//
// The rows of the protocol live in a table in room.cpp. Rows whose work is not built into this
// helper yet (the audio graph, chair playback, guest calls, hang-ups and fixes) reach it
// through the private methods below, which fail with the generic text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "helpers/mirelo/control_queue.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/mixer.h"
#include "helpers/mirelo/platform.h"

namespace mirelo {

inline constexpr const char* kUnknownCommand = "Unknown Vuzevezor Aruz audio command.";
inline constexpr const char* kCallBeforeFloor = "Call this seat before handing it the floor.";
inline constexpr const char* kInvalidPCM = "Invalid PCM audio block.";
inline constexpr const char* kSafeRouteUnavailable =
    "The safe app audio route is unavailable. Open the intended conversation and retry Call.";

inline constexpr std::size_t kMaxPCMSamples = 9600;
inline constexpr double kScanThrottleMs = 1800;
inline constexpr std::chrono::seconds kDiscoveryPeriod{2};

// A joined guest's voice session.
struct JoinedGuest {
  bool verifiedInput = false;
  int missingScans = 0;
};

class Mirelo : public std::enable_shared_from_this<Mirelo> {
 public:
  static std::shared_ptr<Mirelo> create(Platform platform, std::shared_ptr<ControlQueue> control,
                                        std::shared_ptr<LineOutput> output);
  Mirelo(const Mirelo&) = delete;
  Mirelo& operator=(const Mirelo&) = delete;

  // On the control queue, all of them.
  void request(const core::Json& request);
  core::Json health();
  void publish();
  void stop();
  // The first scan and the 2 s discovery timer.
  void observeDiscovery();
  // Unforced scans run at most once per 1,800 ms.
  void scan(bool force);
  // Hangs up every joined or calling seat: the seats whose hang-up failed, ascending.
  std::vector<std::string> hangUpAll();
  // The seats with a joined session, ascending.
  std::vector<std::string> joined() const;

  FloorMixer& mixer() { return mixer_; }
  ControlQueue& control() { return *control_; }
  double lastScan() const { return lastScan_; }

  void emit(const core::Json& line) { output_->emit(line); }
  void callLog(std::string_view line) { platform_.log->write(line); }
  double epochMS() const { return platform_.clock->epochMS(); }

 private:
  // A row's outcome: keys to add to the reply's status report, or none when the request is
  // parked and answered later.
  using Outcome = RoomResult<std::optional<core::Json>>;
  using Row = Outcome (Mirelo::*)(const core::Json& request, std::int64_t id);
  struct RowEntry {
    std::string_view action;
    Row row;
  };
  static const RowEntry kRows[];

  Mirelo(Platform platform, std::shared_ptr<ControlQueue> control, std::shared_ptr<LineOutput> output);

  Outcome dispatch(std::string_view action, const core::Json& request, std::int64_t id);
  Outcome startRow(const core::Json& request, std::int64_t id);
  Outcome floorRow(const core::Json& request, std::int64_t id);
  Outcome bargeRow(const core::Json& request, std::int64_t id);
  Outcome muteRow(const core::Json& request, std::int64_t id);
  Outcome pcmRow(const core::Json& request, std::int64_t id);
  Outcome drainRow(const core::Json& request, std::int64_t id);
  Outcome playRow(const core::Json& request, std::int64_t id);
  Outcome callRow(const core::Json& request, std::int64_t id);
  Outcome hangupRow(const core::Json& request, std::int64_t id);
  Outcome scanRow(const core::Json& request, std::int64_t id);
  Outcome fixRow(const core::Json& request, std::int64_t id);
  Outcome contextRow(const core::Json& request, std::int64_t id);
  Outcome endRow(const core::Json& request, std::int64_t id);
  Outcome statusRow(const core::Json& request, std::int64_t id);

  // The work of later rows; each fails with the generic text until it is built.
  RoomResult<> start(const std::vector<std::string>& guests);
  RoomResult<> play(const std::string& path, std::int64_t id);
  // join(seat), then the confirmation polls, which write the reply.
  RoomResult<> startCall(const std::string& seat, std::int64_t id, double startedAt);
  RoomResult<> hangUp(const std::string& seat);
  RoomResult<> fix(const std::string& seat);
  // Nothing plays and nothing is recognized in this helper yet: both have nothing to end.
  void cancelPlayback() {}
  void finishSTT(bool /*publishLine*/) {}
  // Whether a joined seat's app takes its input from another device than BlackHole.
  bool guestInputBlocked(const std::string& seat) const;

  const Platform platform_;
  const std::shared_ptr<ControlQueue> control_;
  const std::shared_ptr<LineOutput> output_;
  FloorMixer mixer_;

  std::string blackHoleError_;
  std::string lastFallback_;
  std::string audioError_;
  std::vector<std::pair<std::int64_t, std::string>> drains_;
  std::map<std::string, core::Json> discovery_;
  Timer discoveryTimer_;
  std::map<std::string, std::string> seatErrors_;
  std::map<std::string, std::string> pendingCalls_;
  int dotNewChatTries_ = 0;
  std::map<std::string, JoinedGuest> sessions_;
  std::set<std::string> observedGuestInputs_;
  double lastScan_ = 0;
};

}  // namespace mirelo
