/*
 * Checks edits and translates between the providers' JSON and the calendar records, without any
 * input or output. Provider objects are read leniently: a missing or wrongly typed member turns
 * into an empty string or false, so one odd field does not reject an item. Edits are checked
 * strictly by validate_edit, and graph_time relies on that check for all-day values. The provider
 * name selects the format, and a name other than "google" is read as Graph.
 */
#include "quil_calendar/convert.h"

#include <fmt/format.h>

#include <chrono>

#include "core/text.h"
#include "core/time.h"

namespace quil_calendar {
namespace {

using core::Json;
using core::member;

// Tests the type before reading, so the string "true" or the number 1 counts as false and
// get<bool>() is not reached with another type.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace

std::string text_member(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool true_member(const Json& object, std::string_view key) { return is_true(member(object, key)); }

// Returns the first failure only, so the order decides which message the user sees. A read-only
// calendar is reported before faults in the fields, and an unknown provider comes last.
core::Status validate_edit(const EventEdit& e) {
  if (!e.calendar.writable) return core::fail(kReadOnly);
  // Cutting to kMaxTitle shortens the text only if it was too long, so a smaller byte size means
  // too many characters.
  if (core::is_blank(e.title) || core::cut_scalars(e.title, kMaxTitle).size() < e.title.size())
    return core::fail(kBadTitle);
  if (e.allDay) {
    const auto start = core::parse_day(e.start);
    if (!start) return core::fail(kBadAllDayStart);
    const auto end = core::parse_day(e.end);
    if (!end) return core::fail(kBadAllDayEnd);
    // The end day is exclusive, so a one-day event on 1 March ends on 2 March and equal days are
    // refused.
    if (std::chrono::sys_days(*end) <= std::chrono::sys_days(*start)) return core::fail(kAllDayOrder);
  } else {
    const auto start = core::parse_rfc3339(e.start);
    if (!start) return core::fail(kBadStart);
    const auto end = core::parse_rfc3339(e.end);
    if (!end) return core::fail(kBadEnd);
    // Compares instants, not text: 10:00+02:00 and 08:00Z on one day are equal and therefore
    // refused.
    if (*end <= *start) return core::fail(kTimeOrder);
    if (core::is_blank(e.timeZone)) return core::fail(kNoZone);
  }
  if (e.calendar.provider != "mac" && e.calendar.provider != "google" && e.calendar.provider != "microsoft")
    return core::fail(kUnknownProvider);
  return {};
}

core::OrderedJson edit_to_json(const EventEdit& e) {
  return core::OrderedJson{{"id", e.id ? core::OrderedJson(*e.id) : core::OrderedJson(nullptr)},
                           {"calendar", e.calendar},
                           {"title", e.title},
                           {"start", e.start},
                           {"end", e.end},
                           {"allDay", e.allDay},
                           {"timeZone", e.timeZone},
                           {"location", e.location}};
}

CalendarEvent normal_event(const Json& item, const CalendarSource& source) {
  CalendarEvent e;
  e.id = text_member(item, "id");
  e.calendarId = source.id;
  e.provider = source.provider;
  e.account = source.account;
  e.writable = source.writable;
  const Json& start = member(item, "start");
  const Json& end = member(item, "end");
  if (source.provider == "google") {
    // Google marks an all-day event by giving "date" in place of "dateTime"; the start decides
    // which member is read on both sides.
    e.allDay = member(start, "date").is_string();
    e.title = text_member(item, "summary");
    e.start = text_member(start, e.allDay ? "date" : "dateTime");
    e.end = text_member(end, e.allDay ? "date" : "dateTime");
    e.timeZone = text_member(start, "timeZone");
    e.location = text_member(item, "location");
    e.recurring = member(item, "recurringEventId").is_string();
  } else {
    e.allDay = is_true(member(item, "isAllDay"));
    e.title = text_member(item, "subject");
    // Graph writes times without an offset, in the zone the request asked for (UTC here).
    auto when = [&](const Json& side) {
      std::string value = text_member(side, "dateTime");
      // Keeps the day alone: "2025-03-01T00:00:00.0000000" becomes "2025-03-01". A shorter or
      // empty text is returned whole.
      if (e.allDay) return value.substr(0, 10);
      // A time that already has an offset parses and is kept. Adding "Z" to it would spoil it; a
      // missing time comes out as just "Z".
      if (core::parse_rfc3339(value)) return value;
      return value + "Z";
    };
    e.start = when(start);
    e.end = when(end);
    e.timeZone = text_member(item, "originalStartTimeZone");
    e.location = text_member(member(item, "location"), "displayName");
    const std::string type = text_member(item, "type");
    e.recurring = type == "occurrence" || type == "exception" || type == "seriesMaster";
  }
  return e;
}

CalendarSource provider_calendar(const Json& item, std::string_view provider, std::string_view account) {
  CalendarSource s;
  s.provider = std::string(provider);
  s.account = std::string(account);
  s.id = text_member(item, "id");
  if (provider == "google") {
    s.name = text_member(item, "summary");
    s.color = text_member(item, "backgroundColor");
    const std::string role = text_member(item, "accessRole");
    s.writable = role == "writer" || role == "owner";
  } else {
    s.name = text_member(item, "name");
    s.color = kMicrosoftColor;
    s.writable = is_true(member(item, "canEdit"));
  }
  return s;
}

core::Result<std::string> graph_time(std::string_view value, bool all_day) {
  // The day is not checked here, so callers must have validated it.
  if (all_day) return std::string(value) + "T00:00:00";
  const auto instant = core::parse_rfc3339(value);
  if (!instant) return core::fail(kInvalidEventTime);
  // floor rounds towards the past, also before 1970, so the fraction is dropped and the clock
  // below stays within 0 to 24 hours. 23:30:00.999-01:00 on 1 March gives 2025-03-02T00:30:00.
  const auto secs = std::chrono::floor<std::chrono::seconds>(*instant);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss clock(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace quil_calendar
