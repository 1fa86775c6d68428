#pragma once
// The calendar connector's records: one calendar, one event, one edit. Read from an object
// (unknown keys ignored) or from an array of the values in field order; every field is
// required but EventEdit's id, which may be absent or null. Written as objects in field order.

#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command.h"
#include "core/json.h"
#include "core/result.h"

namespace quil_calendar {

struct CalendarSource {
  std::string provider;
  std::string account;
  std::string id;
  std::string name;
  std::string color;
  bool writable = false;
  friend bool operator==(const CalendarSource&, const CalendarSource&) = default;
};

struct CalendarEvent {
  std::string id;
  std::string calendarId;
  std::string provider;
  std::string account;
  std::string title;
  std::string start;
  std::string end;
  bool allDay = false;
  std::string timeZone;
  std::string location;
  bool writable = false;
  bool recurring = false;
  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

struct EventEdit {
  std::optional<std::string> id;
  CalendarSource calendar;
  std::string title;
  std::string start;
  std::string end;
  bool allDay = false;
  std::string timeZone;
  std::string location;
};

void to_json(core::OrderedJson& out, const CalendarSource& source);
void to_json(core::OrderedJson& out, const CalendarEvent& event);

// Failures name the field: "missing field `title`", "invalid type: ..., expected a string".
core::Result<CalendarSource> read_source(const core::Json& value);
core::Result<CalendarEvent> read_event(const core::Json& value);
core::Result<EventEdit> read_edit(const core::Json& value);

}  // namespace quil_calendar

template <>
struct shell::FromJson<quil_calendar::CalendarSource> {
  static constexpr std::string_view kind = "CalendarSource";
  static core::Result<quil_calendar::CalendarSource> read(const core::Json& v) { return quil_calendar::read_source(v); }
};

template <>
struct shell::FromJson<quil_calendar::CalendarEvent> {
  static constexpr std::string_view kind = "CalendarEvent";
  static core::Result<quil_calendar::CalendarEvent> read(const core::Json& v) { return quil_calendar::read_event(v); }
};

template <>
struct shell::FromJson<quil_calendar::EventEdit> {
  static constexpr std::string_view kind = "EventEdit";
  static core::Result<quil_calendar::EventEdit> read(const core::Json& v) { return quil_calendar::read_edit(v); }
};
