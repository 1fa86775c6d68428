#pragma once
// The pure parts of the connector: checking an edit, the helper's edit object, and the
// provider's calendars and events turned into records.

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "quil_calendar/records.h"

namespace quil_calendar {

inline constexpr const char* kReadOnly = "This calendar is read-only";
inline constexpr const char* kBadTitle = "Enter an event title (up to 1000 characters)";
inline constexpr const char* kBadAllDayStart = "Invalid all-day start date";
inline constexpr const char* kBadAllDayEnd = "Invalid all-day end date";
inline constexpr const char* kAllDayOrder = "All-day end must be after the start (exclusive end date)";
inline constexpr const char* kBadStart = "Invalid event start time";
inline constexpr const char* kBadEnd = "Invalid event end time";
inline constexpr const char* kTimeOrder = "Event end must be after the start";
inline constexpr const char* kNoZone = "Choose an IANA time zone";
inline constexpr const char* kUnknownProvider = "Unknown calendar provider";
inline constexpr const char* kInvalidEventTime = "Invalid event time";

// The title limit counts Unicode scalar values.
inline constexpr std::size_t kMaxTitle = 1000;
inline constexpr const char* kMicrosoftColor = "#a66bff";

// A member of a provider's object: its text ("" when missing or not a string), or whether it
// is JSON true.
std::string text_member(const core::Json& object, std::string_view key);
bool true_member(const core::Json& object, std::string_view key);

core::Status validate_edit(const EventEdit& edit);

// {"id" (null for a new event), "calendar", "title", "start", "end", "allDay", "timeZone",
// "location"}, each as the edit has it.
core::OrderedJson edit_to_json(const EventEdit& edit);

// A Google event when the source's provider is "google", a Graph event otherwise.
CalendarEvent normal_event(const core::Json& item, const CalendarSource& source);

// A Google calendar-list entry or a Graph calendar of the account.
CalendarSource provider_calendar(const core::Json& item, std::string_view provider, std::string_view account);

// Graph's form of an edit's time: the day and "T00:00:00" for all-day values, otherwise
// the instant in UTC as "%Y-%m-%dT%H:%M:%S".
core::Result<std::string> graph_time(std::string_view value, bool all_day);

}  // namespace quil_calendar
