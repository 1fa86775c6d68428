#pragma once
// Granting and withdrawing trust, the status the front end polls, and the two permissions.
// The trust request shows the Stop indicator on the main thread and waits for it; every
// failure once the indicator was asked for ends in a full stop, so no half-granted state stays.

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace computer_use {

inline constexpr const char* kTrustRequestRunning = "trust request already running; request was not queued";
inline constexpr const char* kStopShortcutUnavailable = "global Command+Escape stop shortcut unavailable";
inline constexpr const char* kPermissionsBeforeTrust =
    "Accessibility and Screen Recording permissions required before trust";
inline constexpr const char* kIndicatorUnavailable = "native indicator unavailable";
inline constexpr const char* kCannotShowIndicator = "cannot show native indicator";
inline constexpr const char* kIndicatorTimedOut = "native indicator timed out";
inline constexpr const char* kSafetyFloorFixed = "the computer-use safety floor cannot be disabled";
inline constexpr const char* kBadPermission = "permission must be accessibility or screenRecording";
inline constexpr std::chrono::seconds kMainThreadWait{3};

// computer_use_set_trust: false stops; true runs the trust request.
core::Result<bool> set_trust(bool trusted_flag);
// computer_use_status: stops first when trust is granted and a permission went away.
core::OrderedJson status();
// computer_use_permissions.
core::OrderedJson permissions();
// computer_use_request_permission.
core::Result<core::OrderedJson> request_permission(const std::string& permission);
// computer_use_open_settings.
core::Status open_settings(const std::string& permission);
// computer_use_set_safety_floor.
core::Result<bool> set_safety_floor(bool enabled);

}  // namespace computer_use
