/*
 * Turns room commands into helper requests and keeps the microphone claim in step with them. Most
 * actions go straight to the bridge with a timeout chosen by action. A chair turn is wrapped in
 * two status checks around synthesis, and a floor change is followed by polling the cached status.
 * voice::CLAIMED is shared with one-to-one voice: a successful start leaves it set, while a failed
 * start or any end request clears it. TRY passes an error on at once, so the order of the steps
 * decides what has already happened when one fails.
 */
#include "situation_room/room.h"

#include <string>
#include <system_error>

#include "core/text.h"
#include "voice/microphone.h"

namespace situation_room {
namespace {

// A member of the wrong type counts as missing, so {"text": 5} gives the fallback just as {} does.
std::string string_member(const core::Json& object, const char* key, std::string fallback) {
  const core::Json* value = core::find_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

// A missing member matches nothing, not even null.
bool holds(const core::Json& status, const char* key, const core::Json& value) {
  const core::Json* member = core::find_member(status, key);
  return member && *member == value;
}

std::chrono::milliseconds timeout_of(const RoomTimeouts& t, const std::string& action) {
  if (action == "end") return t.end;
  if (action == "call") return t.call;
  if (action == "hangup") return t.hangup;
  return t.other;
}

// Deletes the synthesized file however the chair's turn ends.
class WavFile {
 public:
  explicit WavFile(std::filesystem::path path) : path_(std::move(path)) {}
  // A second owner would delete the file while the first still needs it.
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  ~WavFile() {
    // The error_code overload keeps the destructor from throwing, and a file that is already gone
    // is no problem.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Synthesis takes time, so the floor is checked before it, to avoid useless work, and again after
// it, to avoid speaking out of turn.
core::Result<core::Json> chair_turn_play(Bridge& bridge, const core::Json& request) {
  const std::string text = string_member(request, "text", "");
  if (text.empty() || text.size() > kMaxChairSpeechBytes) return core::fail(kChairSpeechBad);

  const core::Json before = TRY(bridge.cached_status());
  if (!holds(before, "floor", "chair") || !holds(before, "active", true)) return core::fail(kChairWithoutFloor);
  // An absent revision becomes null, so two statuses without one compare as equal.
  const core::Json revision = before.value("graphRevision", core::Json(nullptr));

  // Lives until the function returns, so the file still exists while the bridge waits for the play
  // answer.
  const WavFile wav(TRY(bridge.services().synthesize(text)));
  const core::Json now = TRY(bridge.cached_status());
  // The revision also catches a change after which the chair holds the floor again.
  if (!holds(now, "floor", "chair") || now.value("graphRevision", core::Json(nullptr)) != revision)
    return core::fail(kChairInterrupted);

  core::Json payload = request;
  payload["path"] = wav.path().string();  // set after the copy: the front end never names the file
  payload.erase("text");
  return bridge.request(std::move(payload), bridge.settings().timeouts.play);
}

core::Result<core::Json> floor_wait(Bridge& bridge, const core::Json& request, core::Json answered) {
  const std::string seat = string_member(request, "seat", "you");
  if (seat == "none") return answered;
  // 70 attempts with 10 ms pauses give the hand-over about 700 ms.
  for (int attempt = 0; attempt < kFloorAttempts; ++attempt) {
    core::Json status = TRY(bridge.cached_status());
    // The floor is tested before the active flag, so a status showing the wanted seat ends the
    // wait at once.
    if (holds(status, "floor", seat)) return bridge.enrich(std::move(status));
    if (!holds(status, "active", true)) return core::fail(kEndedDuringHandoff);
    if (bridge.services().sleep) bridge.services().sleep(kFloorPause);
  }
  return core::fail(kFloorInterrupted);
}

}  // namespace

core::Result<core::Json> room_start(Bridge& bridge, const core::Json& options) {
  const auto& services = bridge.services();
  // This and the mode checks precede the claim, so a refusal here leaves nothing to undo.
  if (!services.kokoro_ready || !services.kokoro_ready()) return core::fail(kRepairKokoro);
  const std::string mode = string_member(options, "mode", "vuzevezor-aruz");
  if (mode == "chavruta") {
    const std::string question = string_member(options, "question", "");
    auto guests = options.is_object() ? options.find("guests") : options.end();
    const bool two_guests = options.is_object() && guests != options.end() && guests->is_array() && guests->size() == 2;
    if (core::is_blank(question) || !two_guests) return core::fail(kChavrutaNeeds);
  } else if (mode != "vuzevezor-aruz") {
    return core::fail(kUnknownRoomMode);
  }

  // A refusal returns without touching CLAIMED, because the claim then belongs to whoever is
  // already using the microphone.
  TRY(voice::with_microphone_lock());
  // Comes after the claim, so a refused start does not cut off speech that is playing.
  if (services.stop_all) services.stop_all();
  core::Json guests = core::Json::array();
  if (options.is_object())
    if (auto it = options.find("appGuests"); it != options.end()) guests = *it;
  auto started = bridge.request({{"action", "start"}, {"guests", std::move(guests)}}, bridge.settings().timeouts.start);
  // Without this the next start would be refused as if a room were running.
  if (!started) voice::CLAIMED = false;
  return started;
}

core::Result<core::Json> room_status(Bridge& bridge) {
  return bridge.request({{"action", "status"}}, bridge.settings().timeouts.status);
}

core::Result<core::Json> room_control(Bridge& bridge, const core::Json& request) {
  if (!request.is_object() && !request.is_null()) return core::fail(kControlStopped);
  const std::string action = string_member(request, "action", "");
  if (action == "play") return chair_turn_play(bridge, request);

  auto answered = bridge.request(request, timeout_of(bridge.settings().timeouts, action));
  // Placed before the answer is checked, so a helper that fails or stays silent cannot keep the
  // microphone claimed.
  if (action == "end") voice::CLAIMED = false;
  if (!answered) return answered;
  if (action == "floor") return floor_wait(bridge, request, std::move(*answered));
  return answered;
}

}  // namespace situation_room
