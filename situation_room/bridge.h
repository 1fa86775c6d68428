#pragma once
// The room's link to its audio helper (Mirelo, started with "serve"): JSON request lines to
// its standard input, replies matched to their callers by id, the latest room status cached
// and sent to the front end with the helper's transcript lines, and the helper's death noticed.
//
// One process-wide Bridge (room_bridge in commands.h); tests make their own with Bridge::create.
//
// Locks: the process slot, the pending map and the status cache are core::PoisonMutexes and
// never two are held at once. The slot is held while a helper is started and while one request
// line is written; the other two only for one insert, remove, copy or replace (the pending map
// also for draining it when the helper dies). A reader thread per helper process is the only
// writer of the status cache.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/json.h"
#include "core/poison_mutex.h"
#include "core/process.h"
#include "core/result.h"
#include "core/tasks.h"

namespace situation_room {

inline constexpr const char* kHelperMissing =
    "Vuzevezor Aruz audio helper is missing. Rebuild native helpers before using this room.";
inline constexpr const char* kHelperStartFailed = "Could not start the Vuzevezor Aruz audio helper.";
inline constexpr const char* kGraphUnavailable = "Audio graph unavailable";
inline constexpr const char* kPendingLockUnavailable = "Audio pending lock unavailable";
inline constexpr const char* kStatusUnavailable = "Audio status unavailable";
inline constexpr const char* kGraphInputClosed = "Audio graph input closed";
inline constexpr const char* kGraphNoResponse =
    "The audio graph did not respond. End the room and check audio permissions.";
inline constexpr const char* kGraphStopped = "The audio graph stopped.";
inline constexpr const char* kAudioOperationFailed = "The audio operation failed.";
inline constexpr const char* kGraphStoppedStatus =
    "The audio graph stopped. All room playback is stopped; restart the Vuzevezor Aruz.";

inline constexpr std::string_view kAudioEvent = "vuzevezor-aruz-audio";
inline constexpr std::string_view kLineEvent = "vuzevezor-aruz-line";

// A longer line from the helper is dropped up to its line feed, like one that does not parse.
inline constexpr std::size_t kMaxHelperLineBytes = 1024 * 1024;

// The helper's request time-outs, by action.
struct RoomTimeouts {
  std::chrono::milliseconds start{15'000};
  std::chrono::milliseconds status{5'000};
  std::chrono::milliseconds end{90'000};
  std::chrono::milliseconds call{60'000};
  std::chrono::milliseconds hangup{50'000};
  std::chrono::milliseconds play{600'000};
  std::chrono::milliseconds other{15'000};
};

// Members have initializers, so designated initializers may leave any out.
struct BridgeSettings {
  std::filesystem::path helper{};  // empty: Mirelo in the folder of this program's executable
  RoomTimeouts timeouts{};
};

// What the room needs of the rest of the program; tests put their own here.
struct RoomServices {
  std::function<bool()> kokoro_ready{};
  std::function<core::Result<std::filesystem::path>(std::string_view text)> synthesize{};
  std::function<void()> stop_all{};
  std::function<void(std::string_view event, const core::Json& payload)> emit{};
  std::function<void(std::chrono::milliseconds)> sleep{};  // the floor wait's pause
};

// The status the cache starts with.
core::Json base_status();

// Mirelo in the folder of /proc/self/exe.
std::filesystem::path default_helper_path();

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static std::shared_ptr<Bridge> create(BridgeSettings settings, RoomServices services);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Sends `payload` (an object, or null for a bare request) with the bridge's own id, starting
  // the helper when none runs, and waits up to `timeout` for the reply: the room status, or
  // the helper's sentence or one of the texts above. Blocks the calling thread.
  core::Result<core::Json> request(core::Json payload, std::chrono::milliseconds timeout);

  // A copy of the cached status, or kStatusUnavailable.
  core::Result<core::Json> cached_status();

  // The status with kokoroReady, localChair, ready and joined as the program sees them.
  core::Json enrich(core::Json status) const;
  // The base status with the stopped-graph error, enriched; its revision is the caller's.
  core::Json failure_status() const;

  // What the reader does with one line from the helper (without its line feed). Public for
  // the fuzz target and the benchmark.
  void handle_line(std::string_view line);

  const BridgeSettings& settings() const { return settings_; }
  const RoomServices& services() const { return services_; }

 private:
  using Reply = core::Result<core::Json>;
  using Helper = std::shared_ptr<core::ChildProcess>;

  Bridge(BridgeSettings settings, RoomServices services);

  core::Status ensure_helper(std::optional<Helper>& slot);
  void read_output(Helper helper, std::uint64_t generation);
  void output_ended(std::uint64_t generation);
  void publish(core::Json status);
  void forget(std::uint64_t id);
  void emit(std::string_view event, const core::Json& payload) const;

  const BridgeSettings settings_;
  const RoomServices services_;
  core::PoisonMutex<std::optional<Helper>> slot_;
  core::PoisonMutex<std::unordered_map<std::uint64_t, core::Sender<Reply>>> pending_;
  core::PoisonMutex<core::Json> status_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> status_revision_{1};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> output_ended_{0};  // the generation whose reader saw the end
};

}  // namespace situation_room
