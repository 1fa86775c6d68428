#pragma once
// The calendar helper bridge: one Pendrel process per request, standard input and output as
// pipes, standard error discarded, waited for without a time limit (a permission request
// lasts as long as the user's answer, at most the helper's own 120 s).

#include "core/json.h"
#include "core/result.h"

namespace quil_calendar {

inline constexpr const char* kHelperPath = "native/Pendrel.app/Contents/MacOS/Pendrel";
inline constexpr const char* kNoResources = "Missing application resources";
inline constexpr const char* kNotInstalled = "Mac Calendar helper is not installed. Run build:native, then rebuild {}.";
inline constexpr const char* kProductName = "TolvekOS";
inline constexpr const char* kLaunchFailed = "Could not launch the signed Mac Calendar helper";
// The runner always gives the child a pipe, so this one cannot happen here.
inline constexpr const char* kNoStdin = "Calendar helper stdin unavailable";
inline constexpr const char* kSendFailed = "Could not send request to Calendar helper";
inline constexpr const char* kHelperStopped = "Calendar helper stopped unexpectedly";
inline constexpr const char* kHelperUnreadable = "Mac Calendar helper returned an unreadable response";

// The helper's output is held whole; past this it is stopped.
inline constexpr std::size_t kMaxHelperOutput = 64 << 20;

// The helper's reply, or its "error" text, or the bridge's own text.
core::Result<core::Json> helper(const core::Json& request);

}  // namespace quil_calendar
