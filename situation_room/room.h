#pragma once
// The room's commands over the bridge: start claims the microphone and starts the helper's
// audio graph, status asks for the helper's status, control forwards every other action,
// with two of its own: the chair's spoken turn ("play"), played only when the floor did not
// move while it was synthesized, and the floor hand-over wait ("floor").
// Every success is the room status. Each call blocks its caller's thread.

#include "core/json.h"
#include "core/result.h"
#include "situation_room/bridge.h"

namespace situation_room {

inline constexpr std::size_t kMaxChairSpeechBytes = 32'000;
inline constexpr int kFloorAttempts = 70;
inline constexpr std::chrono::milliseconds kFloorPause{10};

inline constexpr const char* kRepairKokoro =
    "Repair local Kokoro in Voice settings before starting the Vuzevezor Aruz.";
inline constexpr const char* kChavrutaNeeds = "Chavruta needs one question and exactly two guest seats.";
inline constexpr const char* kUnknownRoomMode = "Unknown Vuzevezor Aruz mode.";
inline constexpr const char* kChairSpeechBad = "Local speech text is empty or too long.";
inline constexpr const char* kChairWithoutFloor = "The chair does not hold the audio floor.";
inline constexpr const char* kChairInterrupted = "The chair was interrupted before speaking.";
inline constexpr const char* kEndedDuringHandoff = "The Vuzevezor Aruz ended during the floor handoff.";
inline constexpr const char* kFloorInterrupted = "The audio floor was interrupted during handoff.";
inline constexpr const char* kStartStopped = "The Vuzevezor Aruz could not start";
inline constexpr const char* kStatusStopped = "Audio health check stopped";
inline constexpr const char* kControlStopped = "The Vuzevezor Aruz audio operation stopped";

// situation_room_start: options {mode, question, guests, appGuests}; not an object counts as {}.
core::Result<core::Json> room_start(Bridge& bridge, const core::Json& options);

// situation_room_status.
core::Result<core::Json> room_status(Bridge& bridge);

// situation_room_control: request {action, ...}; null is sent as a bare request.
core::Result<core::Json> room_control(Bridge& bridge, const core::Json& request);

}  // namespace situation_room
