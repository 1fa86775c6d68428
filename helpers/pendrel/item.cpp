/*
 * Reads iCalendar text into events, finds the event an id names, and writes edits back as text.
 * parse_item sorts the VEVENTs it can place into masters and overrides; expand turns a recurring
 * master into occurrences, which a Collector gathers. Wall-clock values become instants through a
 * Place that resolve picks for each value. edit_item changes a clone of the component it found and
 * accepts the new text only if that parses back to the edited times. Parsed and Found point into
 * the libical tree their Item owns, so the Item must outlive them.
 */
#include "helpers/pendrel/item.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <libical/ical.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/text.h"
#include "helpers/pendrel/item_text.h"
#include "helpers/pendrel/recurrence.h"
#include "helpers/pendrel/zones.h"

namespace pendrel {
namespace {

using date::days;
using date::sys_seconds;
using std::chrono::seconds;
using Day = date::local_days;

// The whole seconds a TimePoint holds: 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z.
constexpr std::int64_t kFirstSecond = -9'223'372'036;
// A 64-bit count of nanoseconds ends at 9,223,372,036.85 seconds, so the last whole second drops
// the fraction.
constexpr std::int64_t kLastSecond = 9'223'372'036;
// Slack for local times: a zone's offset can carry a value just outside the range back into it.
// The exact test is representable, on the resulting instant.
constexpr seconds kTwoDays{2 * 86400};
constexpr const char* kProductId = "-//TolvekOS//Pendrel//EN";

bool representable(sys_seconds s) {
  const auto n = s.time_since_epoch().count();
  return n >= kFirstSecond && n <= kLastSecond;
}

// Local times this far past the representable ones are not placed at all.
bool placeable(LocalTime t) {
  const auto n = t.time_since_epoch();
  return n >= seconds(kFirstSecond) - kTwoDays && n <= seconds(kLastSecond) + kTwoDays;
}

// Callers check or clamp to the bounds above first; the conversion to a finer tick would overflow
// outside them.
core::TimePoint time_point(sys_seconds s) { return core::TimePoint(s.time_since_epoch()); }
// Rounds down before 1970 too: half a second before the epoch becomes second -1.
sys_seconds whole_seconds(core::TimePoint t) { return date::floor<seconds>(t); }

// libical's errors are results here, never an abort.
void quiet_libical() {
  // The setting is global to libical, so one call serves the whole process. parse_text and
  // new_item both come through here before they use the library.
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// icalcomponent_free frees the children as well, so a Component may hold only a root or a detached
// component. One that is handed to a parent must be released first.
struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

Component parse_text(std::string_view text) {
  quiet_libical();
  // Runs before the parser, so text that fails the test never reaches libical. A null result
  // covers refused and unreadable text alike, and parse_item then returns an Item without events.
  if (!nesting_ok(text)) return nullptr;
  const std::string unfolded = drop_blank_folds(text);
  return Component(icalparser_parse_string(unfolded.c_str()));
}

std::string to_text(icalcomponent* c) {
  // The _r form hands its buffer to the caller, who must free it. No buffer gives empty text,
  // which new_item reports as a failure.
  char* text = icalcomponent_as_ical_string_r(c);
  if (!text) return {};
  std::string out(text);
  std::free(text);
  return out;
}

// ---- times -------------------------------------------------------------------------------

bool sane(const icaltimetype& t) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return false;
  // The fields must form a real calendar date, because local_fields builds days from them without
  // a check: 20240230 is refused here.
  const auto ymd = date::year(t.year) / static_cast<unsigned>(t.month) / static_cast<unsigned>(t.day);
  // Second 60 is let through for leap seconds; local_fields brings it down to 59.
  return ymd.ok() && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 61;
}

// Needs a value that sane accepted. A leap second is read as the one before it: 23:59:60 becomes
// 23:59:59.
LocalTime local_fields(const icaltimetype& t) {
  const Day day{date::year(t.year) / static_cast<unsigned>(t.month) / static_cast<unsigned>(t.day)};
  if (t.is_date) return LocalTime(day);
  return LocalTime(day) + std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) + seconds(std::min(t.second, 59));
}

// The reverse of local_fields. The result names no zone, so the caller adds a TZID where one is
// needed. Flooring to the day keeps the time of day from going negative before 1970.
icaltimetype ical_fields(LocalTime t, bool is_date) {
  const auto day = date::floor<days>(t);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss clock(t - day);
  icaltimetype out = icaltime_null_time();
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.is_date = is_date ? 1 : 0;
  if (!is_date) {
    out.hour = static_cast<int>(clock.hours().count());
    out.minute = static_cast<int>(clock.minutes().count());
    out.second = static_cast<int>(clock.seconds().count());
  }
  return out;
}

std::string day_text(LocalTime t) {
  const date::year_month_day ymd(date::floor<days>(t));
  // Padded to fixed width, so 5 March 2024 is "20240305".
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string local_text(LocalTime t) {
  const auto day = date::floor<days>(t);
  const date::hh_mm_ss clock(t - day);
  return fmt::format("{}T{:02}{:02}{:02}", day_text(t), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

// Takes the count of seconds as UTC wall-clock fields: second 0 gives "19700101T000000Z".
std::string utc_text(sys_seconds s) { return local_text(LocalTime(s.time_since_epoch())) + "Z"; }

// Where the wall-clock fields of one value fall on the time line: UTC, a zone of the tzdata,
// or the file's own VTIMEZONE.
class Place {
 public:
  static Place utc() { return Place(); }
  static Place of(const date::time_zone* zone) {
    Place p;
    p.zone_ = zone;
    return p;
  }
  // Borrows the timezone from its VCALENDAR, so the Place is good only while that component lives.
  static Place of(icaltimezone* own) {
    Place p;
    p.own_ = own;
    return p;
  }

  // A time in a gap is read with the offset before it; one that occurs twice as the first.
  std::optional<sys_seconds> instant(LocalTime t) const {
    // There are two checks because an offset can move a value across either end: placeable bounds
    // what goes into the zone lookup, representable what comes out.
    if (!placeable(t)) return std::nullopt;
    sys_seconds out(t.time_since_epoch());
    if (zone_) out = to_instant(*zone_, t);
    else if (own_) out = first_instant(own_offsets(), t);
    if (!representable(out)) return std::nullopt;
    return out;
  }

  // The first instant of the day: its midnight, or where a gap skips midnight, the gap's end.
  std::optional<sys_seconds> day_start(Day d) const {
    const LocalTime midnight(d);
    if (!placeable(midnight)) return std::nullopt;
    sys_seconds out(midnight.time_since_epoch());
    if (zone_) out = pendrel::day_start(*zone_, d);
    else if (own_) out = day_begins(own_offsets(), d);
    if (!representable(out)) return std::nullopt;
    return out;
  }

  // An instant has just one local reading, so unlike instant() this needs no rule for gaps or
  // repeated hours.
  LocalTime local(sys_seconds s) const {
    if (zone_) return to_local(*zone_, s);
    if (own_) return LocalTime((s + own_offsets()(s)).time_since_epoch());
    return LocalTime(s.time_since_epoch());
  }

 private:
  Offsets own_offsets() const {
    // Captures the pointer by value: the function may outlive this Place, but not the VCALENDAR
    // behind it.
    return [own = own_](sys_seconds s) {
      icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(s.time_since_epoch().count()), 0,
                                                     icaltimezone_get_utc_timezone());
      // The call also reports whether daylight time applies. That is not needed here, as the
      // offset already includes it.
      int daylight = 0;
      return seconds(icaltimezone_get_utc_offset_of_utc_time(own, &t, &daylight));
    };
  }

  // At most one of the two is set; with both null, wall-clock fields are read as UTC.
  const date::time_zone* zone_ = nullptr;
  icaltimezone* own_ = nullptr;
};

// The fixed zone of an offset in whole hours ("Etc/GMT-1" is UTC+1); none for others.
std::optional<std::string> offset_zone(seconds offset) {
  if (offset == seconds(0)) return "UTC";
  // The Etc names have whole hours only: 19800 seconds, five and a half hours, leaves 1800 over
  // and gets no name.
  if (offset.count() % 3600 != 0) return std::nullopt;
  const auto hours = offset.count() / 3600;
  // These names turn the sign around: -18000 seconds is -5 hours and becomes "Etc/GMT+5".
  const std::string name = hours > 0 ? fmt::format("Etc/GMT-{}", hours) : fmt::format("Etc/GMT+{}", -hours);
  if (!zone_named(name)) return std::nullopt;
  return name;
}

// How one component's values are placed: its VCALENDAR for VTIMEZONEs, the system zone for
// floating times, and the zone of its days.
struct Frame {
  icalcomponent* vcalendar = nullptr;
  Place floating;
  // The same as floating, unless an all-day event names a known zone in kAllDayZoneProperty.
  Place days;
};

std::string tzid_of(icalproperty* p) {
  icalparameter* param = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
  const char* tzid = param ? icalparameter_get_tzid(param) : nullptr;
  return tzid ? tzid : "";
}

std::string x_property(icalcomponent* c, std::string_view name) {
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_X_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_X_PROPERTY)) {
    const char* x = icalproperty_get_x_name(p);
    const char* value = icalproperty_get_x(p);
    // Names are compared exactly, case included, and the first match wins.
    if (x && value && std::string_view(x) == name) return value;
  }
  return {};
}

// One value's kind and place, and the zone it reports.
struct Resolved {
  enum class Kind { date, floating, utc, zoned } kind = Kind::floating;
  Place place;
  std::optional<std::string> zone_name;  // none: floating, reported as the system zone
  bool name_by_offset = false;           // a VTIMEZONE without a known name
};

Resolved resolve(const icaltimetype& t, icalproperty* p, const Frame& frame) {
  Resolved r;
  // The order of the tests decides the zone: a date, UTC, the TZID as a tzdata name, the file's
  // own VTIMEZONE, and last the TZID as a Windows name. A known tzdata name therefore wins over a
  // VTIMEZONE that has the same name.
  if (t.is_date) {
    r.kind = Resolved::Kind::date;
    r.place = frame.days;
    return r;
  }
  if (icaltime_is_utc(t)) {
    // The place stays the default one, which is UTC.
    r.kind = Resolved::Kind::utc;
    r.zone_name = "UTC";
    return r;
  }
  r.place = frame.floating;
  const std::string tzid = tzid_of(p);
  // Kind is still floating here, so a value without a TZID is read in the system zone.
  if (tzid.empty()) return r;
  if (const auto* zone = zone_named(tzid)) {
    r.kind = Resolved::Kind::zoned;
    r.place = Place::of(zone);
    r.zone_name = tzid;
    return r;
  }
  // In this branch the VTIMEZONE alone sets the instants. The names tried below only label the
  // zone, so the reported name may follow other rules than the ones that place the event.
  if (icaltimezone* own = frame.vcalendar ? icalcomponent_get_timezone(frame.vcalendar, tzid.c_str()) : nullptr) {
    r.kind = Resolved::Kind::zoned;
    r.place = Place::of(own);
    // If neither the location nor the Windows table gives a name, name_by_offset leaves the label
    // to parse_event, which knows the offset at the event's start.
    const char* location = icaltimezone_get_location(own);
    if (location && zone_named(location)) r.zone_name = std::string(location);
    else if (auto windows = windows_zone(tzid)) r.zone_name = windows;
    else r.name_by_offset = true;
    return r;
  }
  // The calendar has no VTIMEZONE for this TZID, so here the Windows mapping supplies the rules as
  // well as the name.
  if (const auto windows = windows_zone(tzid)) {
    r.kind = Resolved::Kind::zoned;
    r.place = Place::of(zone_named(*windows));
    r.zone_name = windows;
  }
  return r;  // no zone at all: the wall-clock times, floating
}

std::optional<sys_seconds> instant_of(const icaltimetype& t, const Resolved& r) {
  const LocalTime local = local_fields(t);
  // A date becomes the start of its day, which is later than midnight where a gap skips it.
  return t.is_date ? r.place.day_start(date::floor<days>(local)) : r.place.instant(local);
}

// An occurrence's recurrence id, in the form of its series' DTSTART.
std::string recurrence_text(Resolved::Kind kind, LocalTime local, sys_seconds instant) {
  // UTC and zoned series share the UTC form: 09:30 on 5 March 2024, two hours ahead of UTC, gives
  // "20240305T073000Z". The text becomes part of event ids, so changing a form would make ids
  // already given out name nothing.
  switch (kind) {
    case Resolved::Kind::date: return day_text(local);
    case Resolved::Kind::floating: return local_text(local);
    default: return utc_text(instant);
  }
}

// An event's length: all-day, in days; timed, calendar days (DURATION's) and then seconds.
struct Length {
  // In a timed event these are calendar days, so P1D across a clock change can last 23 or 25
  // hours. A length taken from DTEND lies in `exact` alone and is the same for each occurrence.
  std::int64_t days = 0;
  std::int64_t exact = 0;
};

// One VEVENT read far enough to place its occurrences.
struct Parsed {
  // Borrowed from the Item's root, as frame.vcalendar is; not to be used once the component has
  // been freed.
  icalcomponent* component = nullptr;
  std::string uid;
  bool all_day = false;
  bool recurring = false;
  Frame frame;
  Resolved zone;  // DTSTART's
  LocalTime local_start{};
  sys_seconds start{};
  Length length;
  Event event;  // calendar, title, location, zone, flags; times of its own occurrence; no id
  // With a RECURRENCE-ID: the occurrence it replaces.
  bool is_override = false;
  // Set together with recurrence_instant or not at all.
  std::string recurrence;
  std::optional<sys_seconds> recurrence_instant;

  // The end of the occurrence that starts at `local` (`instant` on the time line).
  std::optional<sys_seconds> end_of(LocalTime local, sys_seconds instant) const {
    // The end is the start of the day after the last one, so days of 23 or 25 hours come out
    // right. `exact` plays no part in all-day events.
    if (all_day) return frame.days.day_start(date::floor<days>(local) + days(length.days));
    // Without calendar days the end is plain arithmetic on the time line, and no gap or repeated
    // hour can shift it.
    if (length.days == 0) {
      const sys_seconds end = instant + seconds(length.exact);
      return representable(end) ? std::optional(end) : std::nullopt;
    }
    // Calendar days are added on the wall clock first, then the seconds on the time line: P1DT2H
    // from 10:00 goes to 10:00 the next day and two hours on from there.
    const auto day_end = zone.place.instant(local + days(length.days));
    if (!day_end) return std::nullopt;
    const sys_seconds end = *day_end + seconds(length.exact);
    return representable(end) ? std::optional(end) : std::nullopt;
  }

  // The place of the series' instances: days for all-day ones.
  std::optional<sys_seconds> place(LocalTime local) const {
    return all_day ? frame.days.day_start(date::floor<days>(local)) : zone.place.instant(local);
  }
  LocalTime local(sys_seconds s) const { return (all_day ? frame.days : zone.place).local(s); }
};

Place system_place(const std::string& system_zone) {
  const auto* zone = zone_named(system_zone);
  // An unknown system zone falls back to UTC, so floating times can still be placed.
  return zone ? Place::of(zone) : Place::utc();
}

std::optional<Parsed> parse_event(icalcomponent* ev, icalcomponent* vcalendar, const Calendar& calendar,
                                  const std::string& system_zone) {
  // No result means the event cannot be placed: DTSTART is missing or unusable, or the start or
  // end lies outside what a TimePoint holds. parse_item then leaves it out of masters and
  // overrides, but it stays in vevents.
  icalproperty* dtstart_p = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
  if (!dtstart_p) return std::nullopt;
  const icaltimetype dtstart = icalproperty_get_dtstart(dtstart_p);
  if (!sane(dtstart)) return std::nullopt;

  Parsed out;
  out.component = ev;
  out.all_day = dtstart.is_date != 0;
  out.frame.vcalendar = vcalendar;
  out.frame.floating = system_place(system_zone);
  out.frame.days = out.frame.floating;
  Event& e = out.event;
  e.calendar = calendar;
  e.all_day = out.all_day;
  if (const char* uid = icalcomponent_get_uid(ev)) out.uid = uid;
  if (const char* s = icalcomponent_get_summary(ev)) e.title = s;
  if (const char* l = icalcomponent_get_location(ev)) e.location = l;
  // Tests only for the property. A rule that rule_from later turns down still counts, and such a
  // series keeps its DTSTART as an occurrence.
  out.recurring = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY) != nullptr ||
                  icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY) != nullptr;
  // Has to come before resolve, which copies frame.days into DTSTART's place; set later, the zone
  // would have no effect on the start.
  if (out.all_day) {
    const std::string zone = x_property(ev, kAllDayZoneProperty);
    if (const auto* tz = zone_named(zone)) {
      e.time_zone = zone;
      out.frame.days = Place::of(tz);
    }
  }

  out.zone = resolve(dtstart, dtstart_p, out.frame);
  out.local_start = local_fields(dtstart);
  const auto start = instant_of(dtstart, out.zone);
  if (!start) return std::nullopt;
  out.start = *start;
  if (!out.all_day) {
    e.time_zone = out.zone.zone_name;
    // The local reading less the UTC reading is the offset at the start: 10:00 local for 08:00 UTC
    // is 7200 seconds, "Etc/GMT-2". An offset without a name leaves the event with no zone.
    if (out.zone.name_by_offset)
      e.time_zone = offset_zone(seconds((out.local_start - LocalTime(start->time_since_epoch())).count()));
  }

  if (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
    const icaltimetype dtend = icalproperty_get_dtend(p);
    // An unusable DTEND is passed over: the length stays zero for a timed event and is raised to
    // one day for an all-day one.
    if (sane(dtend)) {
      if (out.all_day) {
        // DTEND is exclusive: from 5 March to 7 March is 2 days. A date-time here cannot be
        // counted in days, so the event gets one.
        out.length.days =
            dtend.is_date ? (date::floor<days>(local_fields(dtend)) - date::floor<days>(out.local_start)).count() : 1;
      } else {
        // DTEND is resolved by its own TZID, so an event may start in one zone and end in another.
        const auto end = instant_of(dtend, resolve(dtend, p, out.frame));
        if (!end) return std::nullopt;
        // An end before the start gives length zero, never a negative one.
        out.length.exact = std::max<std::int64_t>(0, (*end - *start).count());
      }
    }
  } else if (icalproperty* d = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
    const icaldurationtype duration = icalproperty_get_duration(d);
    // A negative duration is ignored, with the same result as an unusable DTEND.
    if (!duration.is_neg) {
      // Weeks count as calendar days too: P2W is 14 days.
      out.length.days = std::int64_t{duration.days} + 7 * std::int64_t{duration.weeks};
      out.length.exact =
          std::int64_t{duration.hours} * 3600 + std::int64_t{duration.minutes} * 60 + std::int64_t{duration.seconds};
    }
  } else if (out.all_day) {
    out.length.days = 1;
  }
  // Catches a DTEND on or before the start and a DURATION of hours alone, so an all-day event
  // lasts at least one day.
  if (out.all_day) out.length.days = std::max<std::int64_t>(out.length.days, 1);

  // Goes through the same method as the occurrences in expand, so a series and its first
  // occurrence agree on the end.
  const auto end = out.end_of(out.local_start, out.start);
  if (!end) return std::nullopt;
  e.start = time_point(out.start);
  e.end = time_point(*end);

  // A RECURRENCE-ID that names no time of ours makes no override: the event stands alone.
  if (icalproperty* rid = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
    const icaltimetype value = icalproperty_get_recurrenceid(rid);
    if (sane(value)) {
      // Resolved by its own TZID, which may differ from that of DTSTART; the id text takes the
      // form of this value.
      const Resolved r = resolve(value, rid, out.frame);
      out.recurrence_instant = instant_of(value, r);
      if (out.recurrence_instant) {
        out.is_override = true;
        out.recurrence = recurrence_text(r.kind, local_fields(value), *out.recurrence_instant);
      }
    }
  }
  // out.recurring still tells only of the component's own rules. The flag that goes out in the
  // event also covers an override, as part of a series.
  e.recurring = out.recurring || out.is_override;
  return out;
}

// Every VEVENT directly inside a VCALENDAR of the item, in the order of the text.
std::vector<icalcomponent*> vevents_of(icalcomponent* root) {
  std::vector<icalcomponent*> out;
  auto collect = [&](icalcomponent* vcalendar) {
    for (icalcomponent* c = icalcomponent_get_first_component(vcalendar, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(vcalendar, ICAL_VEVENT_COMPONENT))
      out.push_back(c);
  };
  // libical wraps text that holds several top-level components in an XROOT. A root of another kind
  // gives no events.
  switch (icalcomponent_isa(root)) {
    case ICAL_VCALENDAR_COMPONENT: collect(root); break;
    case ICAL_XROOT_COMPONENT:
      for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
           c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT))
        collect(c);
      break;
    default: break;
  }
  return out;
}

// An item parsed: its components, and what reading and changing them needs.
struct Item {
  // Owns what the pointers below refer to. Moving an Item keeps them good, because the tree itself
  // does not move.
  Component root;
  // Includes events that parse_event refused, since edit_item matches this list one to one with
  // the spans of the text.
  std::vector<icalcomponent*> vevents;
  // Every placed event that is not an override, single events included.
  std::vector<Parsed> masters;
  std::vector<Parsed> overrides;
};

Item parse_item(std::string_view ics, const Calendar& calendar, const std::string& system_zone) {
  Item item;
  item.root = parse_text(ics);
  if (!item.root) return item;
  item.vevents = vevents_of(item.root.get());
  for (icalcomponent* ev : item.vevents) {
    // vevents_of takes direct children only, so the parent is the VCALENDAR whose VTIMEZONEs
    // apply.
    auto parsed = parse_event(ev, icalcomponent_get_parent(ev), calendar, system_zone);
    if (!parsed) continue;
    (parsed->is_override ? item.overrides : item.masters).push_back(std::move(*parsed));
  }
  return item;
}

bool overlaps(sys_seconds start, sys_seconds end, const Range& r) {
  const auto range_start = r.start, range_end = r.end;
  if (time_point(start) >= range_end) return false;
  // The range is half open. An event that ends just as the range starts is out, but one of zero
  // length at that moment is in; without the second test it would be lost.
  return time_point(end) > range_start || (end == start && time_point(start) >= range_start);
}

// The occurrences that overrides of the series take the place of.
struct Replaced {
  std::set<std::string> ids;
  std::set<sys_seconds> instants;
};

Replaced replaced(const Item& item, const std::string& uid) {
  Replaced out;
  for (const auto& o : item.overrides) {
    if (o.uid != uid) continue;
    // Ids and instants are both kept, because the forms can differ: a RECURRENCE-ID in UTC still
    // replaces an occurrence of a floating series by its instant.
    if (!o.recurrence.empty()) out.ids.insert(o.recurrence);
    if (o.recurrence_instant) out.instants.insert(*o.recurrence_instant);
  }
  return out;
}

// Where an RDATE or EXDATE value of the series falls; in an all-day series a date-time
// names its day.
std::optional<sys_seconds> date_or_instant(const Parsed& series, icaltimetype t, icalproperty* p) {
  if (series.all_day) {
    // `t` is a copy. Dropping the time keeps the day as written, with no zone conversion before
    // it: 20240305T230000Z names 5 March in any zone.
    t.is_date = 1;
    t.hour = t.minute = t.second = 0;
  } else if (t.is_date) {
    return series.zone.place.instant(local_fields(t));  // a day in a timed series: its midnight
  }
  return instant_of(t, resolve(t, p, series.frame));
}

std::set<sys_seconds> exdates(const Parsed& p) {
  std::set<sys_seconds> out;
  for (icalproperty* x = icalcomponent_get_first_property(p.component, ICAL_EXDATE_PROPERTY); x;
       x = icalcomponent_get_next_property(p.component, ICAL_EXDATE_PROPERTY)) {
    const icaltimetype t = icalproperty_get_exdate(x);
    if (!sane(t)) continue;
    // Kept as instants, so an EXDATE written in UTC also removes an occurrence of a zoned series.
    if (auto s = date_or_instant(p, t, x)) out.insert(*s);
  }
  return out;
}

// UNTIL, inclusive: a day for all-day series, else an instant or a floating local time.
struct Until {
  enum class Kind { none, day, local, instant } kind = Kind::none;
  LocalTime local{};
  sys_seconds instant{};

  static Until of(const icaltimetype& t, bool all_day) {
    Until u;
    // Without a usable UNTIL the kind stays none, and passed() never ends the rule.
    if (icaltime_is_null_time(t) || !sane(t)) return u;
    u.local = local_fields(t);
    if (all_day || t.is_date) {
      u.kind = Kind::day;
      // Only the day counts: UNTIL=20240305 still admits an occurrence at 23:00 on 5 March.
      u.local = LocalTime(date::floor<days>(u.local));
    } else if (icaltime_is_utc(t)) {
      u.kind = Kind::instant;
      u.instant = sys_seconds(u.local.time_since_epoch());
    } else {
      u.kind = Kind::local;
    }
    return u;
  }

  // Takes both readings of an occurrence, because a day or a floating UNTIL is compared on the
  // wall clock and a UTC one on the time line.
  bool passed(LocalTime local_time, sys_seconds at) const {
    switch (kind) {
      case Kind::day: return date::floor<days>(local_time) > date::floor<days>(this->local);
      case Kind::local: return local_time > this->local;
      case Kind::instant: return at > instant;
      default: return false;
    }
  }
};

// Where expanded occurrences go: `wants` says whether one starting then is still kept.
struct Sink {
  // Lets listing and lookup share expand: into() feeds a Collector, while find_in accepts every
  // start and keeps the one match. The local time that goes with each event is for find_in.
  std::function<bool(core::TimePoint)> wants;
  std::function<void(Event, LocalTime)> add;
};

// The series' occurrences that overlap the range, DTSTART, rules and RDATEs, without those
// an EXDATE removes or an override replaces.
void expand(const Parsed& m, const Replaced& skip, const Range& range, const Sink& sink) {
  const auto removed = exdates(m);
  // DTSTART, several rules and the RDATEs can give the same instant; it is added once.
  std::set<sys_seconds> seen;
  const std::string& calendar_id = m.event.calendar ? m.event.calendar->id : std::string();
  // false: the walk is past what can be kept.
  auto consider = [&](LocalTime local, sys_seconds at) {
    // Asked before the exclusions, so a removed occurrence past the limit ends the walk as well.
    if (!sink.wants(time_point(at))) return false;
    if (removed.contains(at) || skip.instants.contains(at)) return true;
    const auto end = m.end_of(local, at);
    // An occurrence outside the range, or with an end that cannot be represented, is skipped
    // without ending the walk.
    if (!end || !overlaps(at, *end, range)) return true;
    const std::string recurrence = recurrence_text(m.zone.kind, local, at);
    if (skip.ids.contains(recurrence) || !seen.insert(at).second) return true;
    Event e = m.event;
    // Without a UID there is nothing to name the occurrence by, so its id stays empty.
    e.id = m.uid.empty() ? std::string() : event_id({calendar_id, m.uid, recurrence});
    e.start = time_point(at);
    e.end = time_point(*end);
    sink.add(std::move(e), local);
    return true;
  };
  // It goes through the same checks as the rest, so an EXDATE can remove it. The answer is
  // ignored: the rules and RDATEs below ask for themselves.
  consider(m.local_start, m.start);  // DTSTART is always the first instance

  // The walk covers the range in the series' wall-clock time, widened by the event's
  // length (a day more for days that are longer than 24 hours) and by a day for the zone's
  // offsets, which never reach 24 hours.
  const seconds reach = seconds(m.length.days * 86400 + m.length.exact) + days(1);
  // An occurrence that began up to `reach` before the range may still be running in it. For a
  // two-day event and a range from 10 March, reach is three days, and with one more for offsets
  // the walk starts on 6 March. Adding reach to the lower bound keeps the subtraction below within
  // what can be represented.
  const sys_seconds low = std::max(whole_seconds(range.start), sys_seconds(seconds(kFirstSecond)) + reach);
  const LocalTime from = m.local(low - reach) - days(1);
  const LocalTime to = m.local(std::min(whole_seconds(range.end), sys_seconds(seconds(kLastSecond)))) + days(1);
  for (icalproperty* r = icalcomponent_get_first_property(m.component, ICAL_RRULE_PROPERTY); r;
       r = icalcomponent_get_next_property(m.component, ICAL_RRULE_PROPERTY)) {
    const icalrecurrencetype value = icalproperty_get_rrule(r);
    const auto rule = rule_from(value, m.all_day);
    if (!rule) continue;
    const Until until = Until::of(value.until, m.all_day);
    // Rules run in wall-clock time, so a daily 09:00 stays at 09:00 when the clocks change; each
    // local time is placed separately.
    walk(*rule, m.local_start, from, to, [&](LocalTime local) {
      const auto at = m.place(local);
      // False ends the walk of this rule only; the other rules and the RDATEs still have their
      // turn.
      if (!at || until.passed(local, *at)) return false;
      return consider(local, *at);
    });
  }
  for (icalproperty* r = icalcomponent_get_first_property(m.component, ICAL_RDATE_PROPERTY); r;
       r = icalcomponent_get_next_property(m.component, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(r);
    // An RDATE may hold a period. Only its start is used, and the occurrence keeps the series'
    // length.
    const icaltimetype t = icaltime_is_null_time(value.time) ? value.period.start : value.time;
    if (!sane(t)) continue;
    const auto at = date_or_instant(m, t, r);
    if (!at) continue;
    // RDATEs may stand in any order, so a refusal does not end the loop. A value written in
    // another zone is turned into the series' wall clock, as end_of and recurrence_text expect; a
    // date keeps its day.
    consider(t.is_date || m.all_day ? LocalTime(date::floor<days>(local_fields(t))) : m.local(*at), *at);
  }
}

Sink into(Collector& out) {
  // Both functions refer to `out`, so the Sink must not outlive the Collector.
  return {[&out](core::TimePoint start) { return out.wants(start); },
          [&out](Event e, LocalTime) { out.add(std::move(e)); }};
}

std::string id_of(const Parsed& p, const std::string& recurrence) {
  if (p.uid.empty() || !p.event.calendar) return {};
  return event_id({p.event.calendar->id, p.uid, recurrence});
}

// Each component's own event, as it reads without a range.
Event own_event(const Parsed& p) {
  // A recurring master gets the id of its first occurrence, the same one expand gives it. A single
  // event's id has no recurrence part.
  Event e = p.event;
  if (p.is_override) e.id = id_of(p, p.recurrence);
  else if (p.recurring) e.id = id_of(p, recurrence_text(p.zone.kind, p.local_start, p.start));
  else e.id = id_of(p, "");
  return e;
}

// The event an id names: the component (a single event or an override), or an occurrence of
// a series that has none.
struct Found {
  // Exactly one of component and series is set, and both point into the Item that was searched.
  const Parsed* component = nullptr;
  const Parsed* series = nullptr;
  LocalTime local{};  // the occurrence's start in its series' wall-clock time
  Event event;
};

// The instant that a recurrence id names in the series' frame.
std::optional<sys_seconds> recurrence_instant(const Parsed& series, const std::string& recurrence) {
  const icaltimetype t = icaltime_from_string(recurrence.c_str());
  if (!sane(t)) return std::nullopt;
  // One spelling per recurrence id: the one ids are written with.
  const std::string canonical = t.is_date ? day_text(local_fields(t))
                                : icaltime_is_utc(t) ? utc_text(sys_seconds(local_fields(t).time_since_epoch()))
                                                     : local_text(local_fields(t));
  if (canonical != recurrence) return std::nullopt;
  // The id's form decides how it is read: a day or a local time in the series' zone, a UTC text as
  // the instant itself.
  if (t.is_date) return series.frame.days.day_start(date::floor<days>(local_fields(t)));
  if (icaltime_is_utc(t)) return sys_seconds(local_fields(t).time_since_epoch());
  return series.zone.place.instant(local_fields(t));
}

std::optional<Found> find_in(const Item& item, const EventId& id) {
  // An id without a recurrence part names single events only; a series is reached through its
  // occurrences.
  if (id.recurrence.empty()) {
    for (const auto& m : item.masters)
      if (m.uid == id.uid && !m.recurring) return Found{&m, nullptr, m.local_start, own_event(m)};
    return std::nullopt;
  }
  // Overrides are searched before the series, and expand leaves out the occurrences they replace,
  // so a changed occurrence is found in its changed form.
  for (const auto& o : item.overrides)
    if (o.uid == id.uid && o.recurrence == id.recurrence) return Found{&o, nullptr, o.local_start, own_event(o)};
  const std::string wanted = event_id(id);
  for (const auto& m : item.masters) {
    if (m.uid != id.uid || !m.recurring) continue;
    const auto at = recurrence_instant(m, id.recurrence);
    if (!at) continue;
    std::optional<Found> found;
    const Sink sink{[](core::TimePoint) { return true; },
                    [&](Event e, LocalTime local) {
                      if (!found && e.id == wanted) found = Found{nullptr, &m, local, std::move(e)};
                    }};
    // A day either side: a local time that occurs twice may name the later of its instants.
    const sys_seconds low = std::max(*at - days(1), sys_seconds(seconds(kFirstSecond)));
    const sys_seconds high = std::min(*at + days(1), sys_seconds(seconds(kLastSecond)));
    // Uses the same exclusions as listing, so the id of an occurrence that an EXDATE removed finds
    // nothing.
    expand(m, replaced(item, m.uid), Range{time_point(low), time_point(high)}, sink);
    if (found) return found;
  }
  return std::nullopt;
}

// ---- writing -------------------------------------------------------------------------------

void remove_all(icalcomponent* c, icalproperty_kind kind) {
  // Asks for the first property again each time, because removing one disturbs libical's walk
  // through the list. Removal only detaches the property, so it must be freed too.
  while (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

void remove_x(icalcomponent* c, std::string_view name) {
  // Collected first and removed afterwards, since the walk keeps its position inside the
  // component.
  std::vector<icalproperty*> doomed;
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_X_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_X_PROPERTY))
    if (const char* x = icalproperty_get_x_name(p); x && std::string_view(x) == name) doomed.push_back(p);
  for (icalproperty* p : doomed) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

icaltimetype utc_now() { return icaltime_from_timet_with_zone(std::time(nullptr), 0, icaltimezone_get_utc_timezone()); }

bool is_utc_name(std::string_view zone) { return zone == "UTC" || zone == "Etc/UTC"; }

// A VTIMEZONE for the zone, named by its plain IANA name; null for UTC or a zone libical
// does not have.
Component vtimezone(const std::string& name) {
  // UTC needs no VTIMEZONE: set_times writes such times with a Z and no TZID.
  if (is_utc_name(name)) return nullptr;
  icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str());
  icalcomponent* source = zone ? icaltimezone_get_component(zone) : nullptr;
  if (!source) return nullptr;
  // The built-in component belongs to libical, so the changes go to a clone.
  Component copy(icalcomponent_new_clone(source));
  // libical gives its built-in zones a TZID with a prefix of its own. It must equal the TZID that
  // set_times puts on DTSTART and DTEND, or a reader cannot connect them.
  remove_all(copy.get(), ICAL_TZID_PROPERTY);
  icalcomponent_add_property(copy.get(), icalproperty_new_tzid(name.c_str()));
  return copy;
}

void set_times(icalcomponent* ev, const Event& e) {
  // Start, end and a known time zone are required; edit_item and new_item check them before any
  // change.
  const std::string& zone = *e.time_zone;
  const date::time_zone* tz = zone_named(zone);
  remove_all(ev, ICAL_DTSTART_PROPERTY);
  remove_all(ev, ICAL_DTEND_PROPERTY);
  // DURATION has to go as well, because an event may not carry it beside DTEND.
  remove_all(ev, ICAL_DURATION_PROPERTY);
  // Removed for timed events too, so one that was all-day before keeps no stale zone.
  remove_x(ev, kAllDayZoneProperty);
  const bool utc = !e.all_day && is_utc_name(zone);
  // A local time that reads back as another instant (the second of a repeated hour) is
  // written in UTC instead.
  auto add = [&](core::TimePoint t, icalproperty* (*make)(icaltimetype)) {
    const sys_seconds s = whole_seconds(t);
    const LocalTime local = to_local(*tz, s);
    // Say the clocks go back from 03:00 to 02:00: the second 02:30 would be read as the first, an
    // hour earlier, so the comparison fails and UTC is used.
    const bool as_utc = utc || (!e.all_day && Place::of(tz).instant(local) != s);
    icalproperty* p = make(as_utc ? icaltime_from_timet_with_zone(static_cast<time_t>(s.time_since_epoch().count()), 0,
                                                                  icaltimezone_get_utc_timezone())
                                  : ical_fields(local, e.all_day));
    // Dates and UTC values must not carry a TZID.
    if (!e.all_day && !as_utc) icalproperty_add_parameter(p, icalparameter_new_tzid(zone.c_str()));
    icalcomponent_add_property(ev, p);
  };
  add(*e.start, icalproperty_new_dtstart);
  add(*e.end, icalproperty_new_dtend);
  if (e.all_day) {
    // A plain date names no zone, so an all-day event keeps its own in this property, where
    // parse_event looks for it.
    icalproperty* x = icalproperty_new_x(zone.c_str());
    icalproperty_set_x_name(x, kAllDayZoneProperty);
    icalcomponent_add_property(ev, x);
  }
}

void apply_edit(icalcomponent* ev, const Event& e) {
  // Properties that are not rewritten here or in set_times, such as alarms or a series' rules,
  // stay as they were.
  remove_all(ev, ICAL_SUMMARY_PROPERTY);
  remove_all(ev, ICAL_LOCATION_PROPERTY);
  remove_all(ev, ICAL_DTSTAMP_PROPERTY);
  remove_all(ev, ICAL_LASTMODIFIED_PROPERTY);
  // The title is written even when empty, while an empty location leaves the property out.
  icalcomponent_add_property(ev, icalproperty_new_summary(e.title.value_or("").c_str()));
  if (e.location && !e.location->empty())
    icalcomponent_add_property(ev, icalproperty_new_location(e.location->c_str()));
  icalcomponent_add_property(ev, icalproperty_new_dtstamp(utc_now()));
  icalcomponent_add_property(ev, icalproperty_new_lastmodified(utc_now()));
  set_times(ev, e);
}

void bump_sequence(icalcomponent* ev) {
  const int sequence = icalcomponent_get_sequence(ev);
  // A missing SEQUENCE reads as 0 and becomes 1.
  icalcomponent_set_sequence(ev, sequence < 0 ? 1 : sequence + 1);
}

// A new override of the occurrence at `local` in the series: the series' properties without
// its rules, and a RECURRENCE-ID in the form of the series' DTSTART.
Component override_of(const Parsed& series, LocalTime local) {
  Component out(icalcomponent_new_clone(series.component));
  for (auto kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY,
                    ICAL_RECURRENCEID_PROPERTY})
    remove_all(out.get(), kind);
  icalproperty* dtstart = icalcomponent_get_first_property(series.component, ICAL_DTSTART_PROPERTY);
  icaltimetype value;
  if (series.zone.kind == Resolved::Kind::utc) {
    // `local` came from expand, which had already placed it, so there is a value to dereference.
    value = icaltime_from_timet_with_zone(static_cast<time_t>(series.place(local)->time_since_epoch().count()), 0,
                                          icaltimezone_get_utc_timezone());
  } else {
    value = ical_fields(local, series.all_day);
  }
  icalproperty* rid = icalproperty_new_recurrenceid(value);
  // Copies the TZID as the series spells it, not the name it was resolved to. Floating is included
  // because a TZID that nothing knows is resolved as floating.
  if (series.zone.kind == Resolved::Kind::zoned || series.zone.kind == Resolved::Kind::floating)
    if (const std::string tzid = tzid_of(dtstart); !tzid.empty())
      icalproperty_add_parameter(rid, icalparameter_new_tzid(tzid.c_str()));
  icalcomponent_add_property(out.get(), rid);
  return out;
}

std::string with_line_ends_of(std::string text, std::string_view file) {
  // libical ends its lines with CR LF. One CR anywhere in the file keeps that form; otherwise the
  // CRs are dropped, so a file with plain LF stays uniform.
  if (file.find('\r') != std::string_view::npos) return text;
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Whether the span of text is the component: libical writes both alike.
bool span_is(std::string_view ics, const Span& span, icalcomponent* component) {
  // Only a match lets edit_item splice at these offsets. On a mismatch it writes the whole item
  // anew, rather than cut the text in the wrong place.
  const Component alone = parse_text(ics.substr(span.begin, span.end - span.begin));
  return alone && icalcomponent_isa(alone.get()) == ICAL_VEVENT_COMPONENT && to_text(alone.get()) == to_text(component);
}

}  // namespace

std::string event_id(const EventId& id) {
  // In a UID that is not valid UTF-8 each byte from 0x80 up is escaped, which leaves the UID's
  // part of the id plain ASCII.
  const bool utf8 = core::is_valid_utf8(id.uid);
  std::string out = id.calendar + "/";
  for (char c : id.uid) {
    const auto byte = static_cast<unsigned char>(c);
    // '/' separates the parts and '%' starts an escape, so both are escaped for parse_event_id to
    // split the id again: the UID "a/b%" becomes "a%2Fb%25".
    if (c == '%' || c == '/' || byte < 0x20 || byte == 0x7f || (!utf8 && byte >= 0x80))
      out += fmt::format("%{:02X}", byte);
    else
      out.push_back(c);
  }
  if (!id.recurrence.empty()) out += "/" + id.recurrence;
  return out;
}

std::optional<EventId> parse_event_id(std::string_view id) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t slash = id.find('/', at);
    parts.push_back(id.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // The calendar's id takes the first two parts: "home/work/abc" is the UID "abc" in calendar
  // "home/work", and a fourth part is the recurrence.
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty() || parts[1].empty() || parts[2].empty())
    return std::nullopt;
  if (parts.size() == 4 && parts[3].empty()) return std::nullopt;
  EventId out{std::string(parts[0]) + "/" + std::string(parts[1]), {}, parts.size() == 4 ? std::string(parts[3]) : ""};
  const std::string_view uid = parts[2];
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  for (std::size_t i = 0; i < uid.size(); ++i) {
    if (uid[i] != '%') {
      out.uid.push_back(uid[i]);
      continue;
    }
    // The length is tested first, so the two digits are read only where the UID still has them.
    if (i + 2 >= uid.size() || hex(uid[i + 1]) < 0 || hex(uid[i + 2]) < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out.uid.push_back(static_cast<char>(hex(uid[i + 1]) * 16 + hex(uid[i + 2])));
    i += 2;
  }
  // One spelling per id: anything else names no event.
  if (event_id(out) != id) return std::nullopt;
  return out;
}

void Collector::add(Event event) {
  events_.push_back(std::move(event));
  // Waiting for twice the cap spreads the cost of sorting: with a cap of 100, a trim that leaves
  // 100 events is followed by 100 more before the next.
  if (events_.size() >= 2 * cap_) trim();
}

void Collector::trim() {
  // Each event must have a start. Events that start together keep the order they came in.
  std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return *a.start < *b.start; });
  if (events_.size() > cap_) events_.resize(cap_);
  // Once the list is full, an event that starts after the last one kept cannot make the cut, so
  // that start becomes the horizon.
  if (events_.size() == cap_ && cap_ > 0) horizon_ = *events_.back().start;
}

std::vector<Event> Collector::take() {
  // The last trim puts events added since the previous one in order and holds the result to the
  // cap. The events are then moved out, so this is the final call.
  trim();
  return std::move(events_);
}

void read_item(std::string_view ics, const Calendar& calendar, const Range& range, const std::string& system_zone,
               Collector& out) {
  const Item item = parse_item(ics, calendar, system_zone);
  for (const auto& m : item.masters) {
    if (m.recurring) {
      expand(m, replaced(item, m.uid), range, into(out));
    } else if (overlaps(m.start, whole_seconds(*m.event.end), range) && out.wants(*m.event.start)) {
      out.add(own_event(m));
    }
  }
  // An override is judged by its own times, not by those of the occurrence it replaces, so one
  // moved into the range is listed and one moved out is not.
  for (const auto& o : item.overrides)
    if (overlaps(o.start, whole_seconds(*o.event.end), range) && out.wants(*o.event.start)) out.add(own_event(o));
}

std::vector<Event> read_item(std::string_view ics, const Calendar& calendar, const std::optional<Range>& range,
                             const std::string& system_zone) {
  if (range) {
    Collector out;
    read_item(ics, calendar, *range, system_zone, out);
    return out.take();
  }
  const Item item = parse_item(ics, calendar, system_zone);
  std::vector<Event> out;
  // Goes by vevents to keep the order of the text, where masters and overrides may be mixed.
  // Events that could not be placed match nothing and drop out.
  for (icalcomponent* ev : item.vevents) {
    for (const auto* list : {&item.masters, &item.overrides})
      for (const auto& p : *list)
        if (p.component == ev) out.push_back(own_event(p));
  }
  return out;
}

std::optional<Event> find_event(std::string_view ics, const Calendar& calendar, const EventId& id,
                                const std::string& system_zone) {
  const Item item = parse_item(ics, calendar, system_zone);
  auto found = find_in(item, id);
  if (!found) return std::nullopt;
  // Only the Event leaves; the pointers in Found are good no longer than the item.
  return std::move(found->event);
}

core::Result<std::string> edit_item(std::string_view ics, const Calendar& calendar, const EventId& id,
                                    const Event& edit, const std::string& system_zone) {
  if (!edit.start || !edit.end || !edit.time_zone || !zone_named(*edit.time_zone)) return core::fail("incomplete edit");
  const Item item = parse_item(ics, calendar, system_zone);
  const auto found = find_in(item, id);
  if (!found) return core::fail("the event is gone");

  // The component whose VCALENDAR and position in the text are used: the event itself, or its
  // series when the occurrence has no component yet.
  const Parsed& place = found->component ? *found->component : *found->series;
  // The edit goes to a clone, because span_is still has to compare the original with the file.
  Component changed = found->component ? Component(icalcomponent_new_clone(found->component->component))
                                        : override_of(*found->series, found->local);
  apply_edit(changed.get(), edit);
  bump_sequence(changed.get());
  icalcomponent* vcalendar = place.frame.vcalendar;
  Component zone;
  // All-day events carry no TZID and need no VTIMEZONE, and one the calendar already has is not
  // added twice. For UTC the result stays null.
  if (!edit.all_day && vcalendar && !icalcomponent_get_timezone(vcalendar, edit.time_zone->c_str()))
    zone = vtimezone(*edit.time_zone);

  // Where the component sits among the item's VEVENTs, and whether the text's spans are
  // those components.
  const auto at = std::find(item.vevents.begin(), item.vevents.end(), place.component);
  // The search always succeeds, since each Parsed was made from an entry of vevents.
  const auto index = static_cast<std::size_t>(at - item.vevents.begin());
  const auto spans = event_spans(ics);
  std::string out;
  // The counts are compared first, which also makes the index valid for spans.
  if (spans.size() == item.vevents.size() && span_is(ics, spans[index], place.component)) {
    const Span& span = spans[index];
    // Text outside the span is copied unchanged, so an edit does not reformat the rest of the
    // file.
    const std::string before(ics.substr(0, span.begin)), after(ics.substr(span.end));
    const std::string zone_text = zone ? with_line_ends_of(to_text(zone.get()), ics) : std::string();
    const std::string changed_text = with_line_ends_of(to_text(changed.get()), ics);
    // A changed component takes the place of its old text. A new override goes right after its
    // series, which keeps its own text. Either way a new VTIMEZONE comes before them, inside the
    // same VCALENDAR.
    if (found->component) out = before + zone_text + changed_text + after;
    else out = before + zone_text + std::string(ics.substr(span.begin, span.end - span.begin)) + changed_text + after;
  } else {
    // libical reads the file otherwise than it is written: it writes the whole item.
    if (found->component) {
      icalcomponent_remove_component(vcalendar, found->component->component);
      // From here on the Parsed that `found` points to holds a freed component, and nothing below
      // may read it.
      icalcomponent_free(found->component->component);
    }
    // The VCALENDAR takes ownership, so both are released; otherwise they would be freed twice.
    if (zone) icalcomponent_add_component(vcalendar, zone.release());
    icalcomponent_add_component(vcalendar, changed.release());
    out = to_text(item.root.get());
  }

  // The text written must read back with the edited event in it, at its new times.
  const Item check = parse_item(out, calendar, system_zone);
  // The same id still applies after a move: a single event's id contains no time, and an
  // override's comes from its RECURRENCE-ID, which the edit leaves alone.
  const auto again = find_in(check, id);
  // Compared in whole seconds, as the text holds no fractions.
  if (!again || whole_seconds(*again->event.start) != whole_seconds(*edit.start) ||
      whole_seconds(*again->event.end) != whole_seconds(*edit.end))
    return core::fail("the edit does not read back");
  return out;
}

core::Result<std::string> new_item(const Event& edit, const std::string& uid) {
  if (!edit.start || !edit.end || !edit.time_zone || !zone_named(*edit.time_zone)) return core::fail("incomplete edit");
  // No text has been parsed on this path, so libical's error mode must be set here.
  quiet_libical();
  Component event(icalcomponent_new(ICAL_VEVENT_COMPONENT));
  icalcomponent_set_uid(event.get(), uid.c_str());
  icalcomponent_add_property(event.get(), icalproperty_new_created(utc_now()));
  apply_edit(event.get(), edit);

  const Component vcalendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(vcalendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(vcalendar.get(), icalproperty_new_prodid(kProductId));
  if (!edit.all_day)
    if (Component zone = vtimezone(*edit.time_zone)) icalcomponent_add_component(vcalendar.get(), zone.release());
  // The calendar now owns the event and frees it along with itself.
  icalcomponent_add_component(vcalendar.get(), event.release());
  std::string out = to_text(vcalendar.get());
  if (out.empty()) return core::fail("cannot write the event");
  return out;
}

}  // namespace pendrel
