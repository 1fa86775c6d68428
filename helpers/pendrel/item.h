#pragma once
// One item of the vdir store: an iCalendar text read into events, and one event of it
// changed.
//  - An event's id names one event of one calendar: the calendar's id, "/", the UID, and for
//    an occurrence of a series "/" and its recurrence id: the day (20250317) of an all-day
//    series, the UTC time (20250317T080000Z) of a series in a zone, the local time
//    (20250317T090000) of a floating one. In the UID, "%", "/", control characters and (in a
//    UID that is not UTF-8) bytes from 0x80 are written %XX, so ids read back exactly.
//  - Series expand in their own zone, UNTIL as an instant where it is one, EXDATEs removed
//    and overrides (RECURRENCE-ID) in their place. A local time in a spring gap is read with
//    the offset from before the gap, one that occurs twice as the first; DURATION's days and
//    weeks are calendar days, its hours, minutes and seconds exact.
//  - A TZID that is an IANA name is that zone. Any other name is placed by the file's own
//    VTIMEZONE of that name and reported as the VTIMEZONE's IANA location, ICU's zone for a
//    Windows name, or else the fixed zone of the resolved offset (Etc/GMT-1). Without a
//    VTIMEZONE, a Windows name is its IANA zone and any other name floats.
//  - Floating times and days are read in the system zone; an all-day event's zone is kept
//    in X-TOLVEKOS-TIMEZONE.
//  - A component with a time outside what a TimePoint holds (1677-09-21T00:12:44Z to
//    2262-04-11T23:47:16Z) cannot be read and is skipped.
//  - An answer holds at most kMaxEvents events: the earliest by start, so a range with fewer
//    is answered whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "helpers/pendrel/store.h"

namespace pendrel {

inline constexpr std::size_t kMaxEvents = 10'000;
inline constexpr const char* kAllDayZoneProperty = "X-TOLVEKOS-TIMEZONE";

struct Range {
  core::TimePoint start;
  core::TimePoint end;
};

struct EventId {
  std::string calendar;
  std::string uid;
  std::string recurrence;  // empty: not an occurrence of a series
};

std::string event_id(const EventId& id);
std::optional<EventId> parse_event_id(std::string_view id);

// Keeps the earliest events by start, at most `cap`, of all it is given; equal starts keep
// the order they came in.
class Collector {
 public:
  explicit Collector(std::size_t cap = kMaxEvents) : cap_(cap) {}
  // False once `cap` events start no later than `start`: later ones cannot be kept.
  bool wants(core::TimePoint start) const { return !horizon_ || start <= *horizon_; }
  void add(Event event);
  std::vector<Event> take();

 private:
  void trim();

  std::size_t cap_;
  std::vector<Event> events_;
  std::optional<core::TimePoint> horizon_;
};

// The events of one item's text that overlap the range, each occurrence on its own. Text
// that does not parse gives none.
void read_item(std::string_view ics, const Calendar& calendar, const Range& range, const std::string& system_zone,
               Collector& out);
// The same, sorted by start; without a range, each component's own event (a series' first
// occurrence), in the order of the text.
std::vector<Event> read_item(std::string_view ics, const Calendar& calendar, const std::optional<Range>& range,
                             const std::string& system_zone);

// The event of the item that the id names (an occurrence only where the series has it).
std::optional<Event> find_event(std::string_view ics, const Calendar& calendar, const EventId& id,
                                const std::string& system_zone);

// The item's text with the event `id` given the edit's title, location, times and zone. A
// single event or an override is replaced; an occurrence without one gets a new override
// (the same UID and its RECURRENCE-ID) after its series, which stays as it was. Every other
// byte of the text is kept where libical reads the file as it is written; otherwise libical
// writes the whole item.
core::Result<std::string> edit_item(std::string_view ics, const Calendar& calendar, const EventId& id,
                                    const Event& edit, const std::string& system_zone);

// A new item holding the edit as its one event.
core::Result<std::string> new_item(const Event& edit, const std::string& uid);

}  // namespace pendrel
