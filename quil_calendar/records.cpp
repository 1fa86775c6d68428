/*
 * Reads calendar records from JSON and writes two of them back. Each reader opens a `Fields` over
 * the value and asks for one field after another; the first failure ends the reading through TRY.
 * For an array the order of those calls is the format itself, so calls, field order and the count
 * given to `open` have to change together. An edit reads its calendar through `read_source`, so
 * the nested record may take either form whatever the outer one has.
 */
#include "quil_calendar/records.h"

#include <fmt/format.h>

#include <cstddef>

namespace quil_calendar {
namespace {

using core::Json;

// The fields of one record, read either from an object by key or from an array by position.
class Fields {
 public:
  static core::Result<Fields> open(const Json& value, std::string_view record, std::size_t count) {
    // Only arrays are held to the count: five values for a CalendarSource give "invalid length 5,
    // expected struct CalendarSource with 6 elements". An object passes with any number of keys,
    // and a missing one is noticed when its field is read.
    if (value.is_array() && value.size() != count)
      return core::fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, count));
    if (!value.is_object() && !value.is_array())
      return core::fail(shell::type_mismatch(value, fmt::format("struct {}", record)));
    return Fields(value);
  }

  core::Result<std::string> text(std::string_view key) { return read<std::string>(key); }
  core::Result<bool> flag(std::string_view key) { return read<bool>(key); }

  // Absent or null: none.
  core::Result<std::optional<std::string>> optional_text(std::string_view key) {
    const Json* v = find(key);
    // Moves on even when the value is absent or null; otherwise the next field of an array would
    // read this slot again.
    ++position_;
    if (!v || v->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(shell::FromJson<std::string>::read(*v)));
  }

  core::Result<CalendarSource> source(std::string_view key) {
    const Json* v = find(key);
    ++position_;
    // Only absence is reported here; a value of the wrong shape is left to `read_source`.
    if (!v) return core::fail(fmt::format("missing field `{}`", key));
    return read_source(*v);
  }

 private:
  explicit Fields(const Json& value) : value_(value) {}

  // The array branch has no bounds check. It relies on `open` having matched the length and on
  // each reader asking for no more fields than the count it gave. The object branch returns null
  // for an absent key.
  const Json* find(std::string_view key) const {
    if (value_.is_array()) return &value_[position_];
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  template <class T>
  core::Result<T> read(std::string_view key) {
    const Json* v = find(key);
    ++position_;
    if (!v) return core::fail(fmt::format("missing field `{}`", key));
    return shell::FromJson<T>::read(*v);
  }

  // A reference, not a copy: the JSON must outlive this reader.
  const Json& value_;
  // Advanced for objects too, though only arrays use it.
  std::size_t position_ = 0;
};

}  // namespace

// OrderedJson keeps the order of insertion, so the order in these braces is the order of the
// written keys.
void to_json(core::OrderedJson& out, const CalendarSource& s) {
  out = core::OrderedJson{{"provider", s.provider}, {"account", s.account}, {"id", s.id},
                          {"name", s.name},         {"color", s.color},     {"writable", s.writable}};
}

void to_json(core::OrderedJson& out, const CalendarEvent& e) {
  out = core::OrderedJson{{"id", e.id},           {"calendarId", e.calendarId}, {"provider", e.provider},
                          {"account", e.account}, {"title", e.title},           {"start", e.start},
                          {"end", e.end},         {"allDay", e.allDay},         {"timeZone", e.timeZone},
                          {"location", e.location}, {"writable", e.writable},   {"recurring", e.recurring}};
}

core::Result<CalendarSource> read_source(const Json& value) {
  // 6 is the number of reads below and has to follow when a field is added or removed.
  auto f = TRY(Fields::open(value, "CalendarSource", 6));
  CalendarSource s;
  s.provider = TRY(f.text("provider"));
  s.account = TRY(f.text("account"));
  s.id = TRY(f.text("id"));
  s.name = TRY(f.text("name"));
  s.color = TRY(f.text("color"));
  s.writable = TRY(f.flag("writable"));
  return s;
}

core::Result<CalendarEvent> read_event(const Json& value) {
  auto f = TRY(Fields::open(value, "CalendarEvent", 12));
  CalendarEvent e;
  e.id = TRY(f.text("id"));
  e.calendarId = TRY(f.text("calendarId"));
  e.provider = TRY(f.text("provider"));
  e.account = TRY(f.text("account"));
  e.title = TRY(f.text("title"));
  e.start = TRY(f.text("start"));
  e.end = TRY(f.text("end"));
  e.allDay = TRY(f.flag("allDay"));
  e.timeZone = TRY(f.text("timeZone"));
  e.location = TRY(f.text("location"));
  e.writable = TRY(f.flag("writable"));
  e.recurring = TRY(f.flag("recurring"));
  return e;
}

core::Result<EventEdit> read_edit(const Json& value) {
  // The calendar counts as one of the 8 values, at index 1, however many it holds itself.
  auto f = TRY(Fields::open(value, "EventEdit", 8));
  EventEdit e;
  // In array form the id may be null but not left out: seven values fail the length check before
  // any field is read.
  e.id = TRY(f.optional_text("id"));
  e.calendar = TRY(f.source("calendar"));
  e.title = TRY(f.text("title"));
  e.start = TRY(f.text("start"));
  e.end = TRY(f.text("end"));
  e.allDay = TRY(f.flag("allDay"));
  e.timeZone = TRY(f.text("timeZone"));
  e.location = TRY(f.text("location"));
  return e;
}

}  // namespace quil_calendar
