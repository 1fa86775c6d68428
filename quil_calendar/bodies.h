#pragma once
// The four commands' blocking work. Each runs on its call's thread and keeps nothing
// between calls. Listings report a failing account or calendar inside their result.

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "quil_calendar/records.h"

namespace quil_calendar {

inline constexpr const char* kBadRangeStart = "Invalid calendar range start";
inline constexpr const char* kBadRangeEnd = "Invalid calendar range end";
inline constexpr const char* kBadRange = "Choose a calendar range of 1–62 days";
inline constexpr const char* kBadMacEvents = "Invalid Mac calendar events";
inline constexpr const char* kProviderReadOnly = "The provider reports this calendar is read-only. Refresh calendars.";

// Shorter than 63 days, counted in whole seconds.
inline constexpr long long kMaxRangeSeconds = 5443199;

// {"calendars", "errors", "macPermissionRequired"}.
core::OrderedJson list_calendars();
// {"events", "errors"}, or a range text.
core::Result<core::OrderedJson> calendar_events(const std::vector<CalendarSource>& calendars, const std::string& start,
                                                const std::string& end);
// {"id", "ok"} or the first failure's text.
core::Result<core::OrderedJson> save_event(const EventEdit& edit);
// The helper's answer to "permission".
core::Result<core::OrderedJson> calendar_permission();

}  // namespace quil_calendar
