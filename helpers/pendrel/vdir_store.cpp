#include "helpers/pendrel/vdir_store.h"

#include <date/date.h>
#include <date/tz.h>
#include <fcntl.h>
#include <libical/ical.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "helpers/pendrel/pendrel.h"
#include "helpers/pendrel/zones.h"

namespace pendrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::size_t kMaxItemBytes = 4 << 20;
constexpr std::size_t kMaxNameFileBytes = 4096;
// Steps of one rule's iterator per request, the occurrences before the range included.
constexpr std::size_t kMaxSteps = 400'000;
constexpr const char* kLockName = ".pendrel.lock";
constexpr const char* kProductId = "-//TolvekOS//Pendrel//EN";

// libical's errors are results here, never an abort.
void quiet_libical() {
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

using Fd = core::UniqueFd;

core::TimePoint from_sys(date::sys_seconds s) { return core::TimePoint(s.time_since_epoch()); }

date::local_seconds local_fields(const icaltimetype& t) {
  const auto ymd = date::year(t.year) / static_cast<unsigned>(t.month) / static_cast<unsigned>(t.day);
  return date::local_days(ymd) + std::chrono::hours(t.is_date ? 0 : t.hour) +
         std::chrono::minutes(t.is_date ? 0 : t.minute) + seconds(t.is_date ? 0 : t.second);
}

bool sane(const icaltimetype& t) {
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return false;
  const auto ymd = date::year(t.year) / static_cast<unsigned>(t.month) / static_cast<unsigned>(t.day);
  return ymd.ok() && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 61;
}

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
    if (x && value && std::string_view(x) == name) return value;
  }
  return {};
}

// How one component's times are read: the VCALENDAR around it for its VTIMEZONEs, and the
// zone that dates and floating times are read in.
struct Frame {
  icalcomponent* vcalendar;
  std::string floating_zone;
};

// The instant of one date or date-time value of property `p`.
std::optional<core::TimePoint> instant_of(const icaltimetype& t, icalproperty* p, const Frame& frame) {
  if (!sane(t)) return std::nullopt;
  const auto local = local_fields(t);
  if (!t.is_date && icaltime_is_utc(t)) return from_sys(date::sys_seconds(local.time_since_epoch()));
  std::string tzid = t.is_date ? std::string() : tzid_of(p);
  if (!tzid.empty()) {
    if (const auto* tz = zone_named(tzid)) return from_sys(tz->to_sys(local, date::choose::earliest));
    // A zone by another name (an exported Windows zone, say): its own VTIMEZONE decides.
    if (icaltimezone* own = frame.vcalendar ? icalcomponent_get_timezone(frame.vcalendar, tzid.c_str()) : nullptr) {
      icaltimetype plain = t;
      plain.zone = nullptr;
      return core::TimePoint(seconds(icaltime_as_timet_with_zone(plain, own)));
    }
  }
  const auto* tz = zone_named(frame.floating_zone);
  if (!tz) return from_sys(date::sys_seconds(local.time_since_epoch()));
  return from_sys(tz->to_sys(local, date::choose::earliest));
}

// The name of the zone a timed DTSTART is written in; none when it floats.
std::optional<std::string> zone_name_of(const icaltimetype& t, icalproperty* p, const Frame& frame) {
  if (icaltime_is_utc(t)) return "UTC";
  const std::string tzid = tzid_of(p);
  if (tzid.empty()) return std::nullopt;
  if (zone_named(tzid)) return tzid;
  if (icaltimezone* own = frame.vcalendar ? icalcomponent_get_timezone(frame.vcalendar, tzid.c_str()) : nullptr) {
    const char* location = icaltimezone_get_location(own);
    if (location && zone_named(location)) return std::string(location);
  }
  return tzid;
}

// One VEVENT read far enough to place its occurrences.
struct Parsed {
  icalcomponent* component;
  icalproperty* dtstart_property;
  icaltimetype dtstart;
  core::TimePoint start;
  core::TimePoint end;
  std::chrono::days all_day_length{1};  // all-day: DTEND's day minus DTSTART's
  Frame frame;
  Event event;  // calendar, id, title, location, zone, flags; times of the main occurrence
};

std::optional<Parsed> parse_event(icalcomponent* ev, icalcomponent* vcalendar, const Calendar& calendar,
                                  const std::string& system_zone) {
  icalproperty* dtstart_p = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
  if (!dtstart_p) return std::nullopt;
  const icaltimetype dtstart = icalproperty_get_dtstart(dtstart_p);
  if (!sane(dtstart)) return std::nullopt;

  Parsed out{ev, dtstart_p, dtstart, {}, {}, std::chrono::days(1), Frame{vcalendar, system_zone}, Event{}};
  Event& e = out.event;
  e.calendar = calendar;
  if (const char* uid = icalcomponent_get_uid(ev)) e.id = uid;
  if (const char* s = icalcomponent_get_summary(ev)) e.title = s;
  if (const char* l = icalcomponent_get_location(ev)) e.location = l;
  e.recurring = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY) != nullptr ||
                icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY) != nullptr;
  e.all_day = dtstart.is_date != 0;
  if (e.all_day) {
    const std::string zone = x_property(ev, kAllDayZoneProperty);
    if (zone_named(zone)) {
      e.time_zone = zone;
      out.frame.floating_zone = zone;
    }
  } else {
    e.time_zone = zone_name_of(dtstart, dtstart_p, out.frame);
  }

  const auto start = instant_of(dtstart, dtstart_p, out.frame);
  if (!start) return std::nullopt;
  out.start = *start;
  out.end = *start;
  if (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
    const icaltimetype dtend = icalproperty_get_dtend(p);
    if (const auto end = instant_of(dtend, p, out.frame); end && *end >= *start) {
      out.end = *end;
      if (e.all_day && dtend.is_date)
        out.all_day_length = std::chrono::floor<std::chrono::days>(local_fields(dtend) - local_fields(dtstart));
    }
  } else if (icalproperty* d = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
    const int length = icaldurationtype_as_int(icalproperty_get_duration(d));
    if (length > 0) out.end = *start + seconds(length);
    if (e.all_day) out.all_day_length = std::chrono::days(std::max(1, length / 86400));
  } else if (e.all_day) {
    out.end = instant_of(icaltime_add(dtstart, icaldurationtype_from_int(86400)), dtstart_p, out.frame).value_or(*start);
  }
  if (e.all_day && out.all_day_length.count() < 1) out.all_day_length = std::chrono::days(1);
  e.start = out.start;
  e.end = out.end;
  return out;
}

// The occurrence that starts at the local fields `t` of the series `p`.
std::optional<Event> occurrence(const Parsed& p, const icaltimetype& t) {
  const auto start = instant_of(t, p.dtstart_property, p.frame);
  if (!start) return std::nullopt;
  Event e = p.event;
  e.start = *start;
  if (e.all_day) {
    icaltimetype last = t;
    icaltime_adjust(&last, static_cast<int>(p.all_day_length.count()), 0, 0, 0);
    e.end = instant_of(last, p.dtstart_property, p.frame).value_or(*start);
  } else {
    e.end = *start + (p.end - p.start);
  }
  return e;
}

bool overlaps(const Event& e, const Range& r) {
  if (*e.start >= r.end) return false;
  return *e.end > r.start || (*e.end == *e.start && *e.start >= r.start);
}

// The local fields, in the series' own frame, of an instant well before `t`.
icaltimetype before(const Parsed& p, core::TimePoint t) {
  const auto earlier = std::chrono::floor<seconds>(t - (p.end - p.start) - std::chrono::hours(48));
  const auto secs = static_cast<time_t>(earlier.time_since_epoch().count());
  icaltimetype out;
  if (!p.dtstart.is_date && icaltime_is_utc(p.dtstart)) {
    out = icaltime_from_timet_with_zone(secs, 0, icaltimezone_get_utc_timezone());
  } else {
    const std::string tzid = tzid_of(p.dtstart_property);
    const auto* tz = zone_named(p.dtstart.is_date || tzid.empty() ? p.frame.floating_zone : tzid);
    const auto local = tz ? tz->to_local(date::sys_seconds(earlier.time_since_epoch()))
                          : date::local_seconds(earlier.time_since_epoch());
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss clock(local - day);
    out = icaltime_null_time();
    out.year = static_cast<int>(ymd.year());
    out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    out.hour = static_cast<int>(clock.hours().count());
    out.minute = static_cast<int>(clock.minutes().count());
    out.second = static_cast<int>(clock.seconds().count());
  }
  out.is_date = p.dtstart.is_date;
  if (out.is_date) out.hour = out.minute = out.second = 0;
  return out;
}

// The series' occurrences in the range, without those an EXDATE removes or an override
// replaces.
void expand(const Parsed& p, const Range& range, const std::set<core::TimePoint>& skip, std::vector<Event>& out) {
  auto keep = [&](const icaltimetype& t) {
    auto e = occurrence(p, t);
    if (e && !skip.contains(*e->start) && overlaps(*e, range)) out.push_back(std::move(*e));
  };
  keep(p.dtstart);  // DTSTART is always the first instance
  for (icalproperty* r = icalcomponent_get_first_property(p.component, ICAL_RRULE_PROPERTY); r;
       r = icalcomponent_get_next_property(p.component, ICAL_RRULE_PROPERTY)) {
    const icalrecurrencetype rule = icalproperty_get_rrule(r);
    icalrecur_iterator* it = icalrecur_iterator_new(rule, p.dtstart);
    if (!it) continue;
    if (rule.count == 0 && range.start > p.start) icalrecur_iterator_set_start(it, before(p, range.start));
    // An endless rule (every second, for years) stops here rather than running the request out.
    std::size_t found = 0;
    for (std::size_t n = 0; n < kMaxSteps && found < kMaxOccurrences; ++n) {
      const icaltimetype next = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(next)) break;
      if (icaltime_compare(next, p.dtstart) == 0) continue;
      auto e = occurrence(p, next);
      if (!e) break;
      if (*e->start >= range.end) break;
      if (!skip.contains(*e->start) && overlaps(*e, range)) {
        out.push_back(std::move(*e));
        ++found;
      }
    }
    icalrecur_iterator_free(it);
  }
  for (icalproperty* r = icalcomponent_get_first_property(p.component, ICAL_RDATE_PROPERTY); r;
       r = icalcomponent_get_next_property(p.component, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(r);
    const icaltimetype t = icaltime_is_null_time(value.time) ? value.period.start : value.time;
    if (sane(t)) keep(t);
  }
}

std::set<core::TimePoint> exdates(const Parsed& p) {
  std::set<core::TimePoint> out;
  for (icalproperty* x = icalcomponent_get_first_property(p.component, ICAL_EXDATE_PROPERTY); x;
       x = icalcomponent_get_next_property(p.component, ICAL_EXDATE_PROPERTY))
    if (auto t = instant_of(icalproperty_get_exdate(x), x, p.frame)) out.insert(*t);
  return out;
}

std::vector<icalcomponent*> vevents_of(icalcomponent* root, std::vector<icalcomponent*>& calendars) {
  std::vector<icalcomponent*> out;
  auto collect = [&](icalcomponent* vcalendar) {
    calendars.push_back(vcalendar);
    for (icalcomponent* c = icalcomponent_get_first_component(vcalendar, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(vcalendar, ICAL_VEVENT_COMPONENT))
      out.push_back(c);
  };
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

Component parse_text(std::string_view text) {
  quiet_libical();
  const std::string copy(text);  // libical wants a terminated string
  return Component(icalparser_parse_string(copy.c_str()));
}

// Plain, valid UTF-8 and not hidden: the only folder names listed.
bool listable(const fs::path& name) {
  const std::string s = name.string();
  return !s.empty() && s.front() != '.' && core::is_valid_utf8(s);
}

std::optional<std::string> small_text(const fs::path& file) {
  auto bytes = core::read_file(file, kMaxNameFileBytes);
  if (!bytes) return std::nullopt;
  const auto trimmed = core::trim(*bytes);
  if (trimmed.empty() || !core::is_valid_utf8(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string title_of(const fs::path& folder) { return small_text(folder / "displayname").value_or(folder.filename().string()); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rrggbb" or "#rrggbbaa" as components; anything else is no colour.
std::vector<double> color_of(const fs::path& folder) {
  const auto text = small_text(folder / "color");
  if (!text || (text->size() != 7 && text->size() != 9) || (*text)[0] != '#') return {};
  std::vector<double> out;
  for (std::size_t i = 1; i < 7; i += 2) {
    const int hi = hex_digit((*text)[i]), lo = hex_digit((*text)[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back((hi * 16 + lo) / 255.0);
  }
  return out;
}

std::vector<fs::path> sorted_entries(const fs::path& folder, bool folders) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code type_ec;
    if (folders) {
      if (it->is_directory(type_ec) && listable(path.filename())) out.push_back(path);
    } else if (path.extension() == ".ics" && it->is_regular_file(type_ec)) {
      out.push_back(path);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- writing -------------------------------------------------------------------------------

void remove_all(icalcomponent* c, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

void remove_x(icalcomponent* c, std::string_view name) {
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

// The wall-clock fields of `t` in the zone (a date alone for all-day values).
icaltimetype fields_in(core::TimePoint t, const date::time_zone& tz, bool is_date) {
  const auto local = tz.to_local(date::floor<seconds>(date::sys_time<std::chrono::nanoseconds>(t.time_since_epoch())));
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss clock(local - day);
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

// A VTIMEZONE for the zone, named by its plain IANA name; null for UTC or an unknown zone.
icalcomponent* vtimezone(const std::string& name) {
  if (name == "UTC" || name == "Etc/UTC") return nullptr;
  icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str());
  icalcomponent* source = zone ? icaltimezone_get_component(zone) : nullptr;
  if (!source) return nullptr;
  icalcomponent* copy = icalcomponent_new_clone(source);
  remove_all(copy, ICAL_TZID_PROPERTY);
  icalcomponent_add_property(copy, icalproperty_new_tzid(name.c_str()));
  return copy;
}

void set_times(icalcomponent* ev, const Event& e, const date::time_zone& tz, const std::string& zone) {
  remove_all(ev, ICAL_DTSTART_PROPERTY);
  remove_all(ev, ICAL_DTEND_PROPERTY);
  remove_all(ev, ICAL_DURATION_PROPERTY);
  remove_x(ev, kAllDayZoneProperty);
  const bool utc = !e.all_day && (zone == "UTC" || zone == "Etc/UTC");
  auto value = [&](core::TimePoint t) {
    if (utc)
      return icaltime_from_timet_with_zone(
          static_cast<time_t>(std::chrono::floor<seconds>(t).time_since_epoch().count()), 0,
          icaltimezone_get_utc_timezone());
    return fields_in(t, tz, e.all_day);
  };
  icalproperty* start = icalproperty_new_dtstart(value(*e.start));
  icalproperty* end = icalproperty_new_dtend(value(*e.end));
  if (!e.all_day && !utc) {
    icalproperty_add_parameter(start, icalparameter_new_tzid(zone.c_str()));
    icalproperty_add_parameter(end, icalparameter_new_tzid(zone.c_str()));
  }
  icalcomponent_add_property(ev, start);
  icalcomponent_add_property(ev, end);
  if (e.all_day) {
    icalproperty* x = icalproperty_new_x(zone.c_str());
    icalproperty_set_x_name(x, kAllDayZoneProperty);
    icalcomponent_add_property(ev, x);
  }
}

}  // namespace

std::vector<Event> read_item(std::string_view ics, const Calendar& calendar, const std::optional<Range>& range,
                             const std::string& system_zone) {
  std::vector<Event> out;
  const Component root = parse_text(ics);
  if (!root) return out;
  std::vector<icalcomponent*> calendars;
  const auto vevents = vevents_of(root.get(), calendars);

  // Overrides first: they take the place of the occurrence their RECURRENCE-ID names.
  std::vector<Parsed> masters;
  std::vector<Parsed> overrides;
  std::set<core::TimePoint> overridden;
  for (icalcomponent* ev : vevents) {
    icalcomponent* vcalendar = icalcomponent_get_parent(ev);
    auto parsed = parse_event(ev, vcalendar, calendar, system_zone);
    if (!parsed) continue;
    if (icalproperty* rid = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
      if (auto t = instant_of(icalproperty_get_recurrenceid(rid), rid, parsed->frame)) overridden.insert(*t);
      parsed->event.recurring = true;
      overrides.push_back(std::move(*parsed));
    } else {
      masters.push_back(std::move(*parsed));
    }
  }

  if (!range) {
    if (!masters.empty()) out.push_back(masters.front().event);
    else if (!overrides.empty()) out.push_back(overrides.front().event);
    return out;
  }
  for (const auto& master : masters) {
    if (!master.event.recurring) {
      if (overlaps(master.event, *range)) out.push_back(master.event);
      continue;
    }
    auto skip = exdates(master);
    skip.insert(overridden.begin(), overridden.end());
    expand(master, *range, skip, out);
  }
  for (const auto& o : overrides)
    if (overlaps(o.event, *range)) out.push_back(o.event);
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return *a.start < *b.start; });
  return out;
}

VdirStore::VdirStore(fs::path root, std::string system_zone) : root_(std::move(root)), system_zone_(std::move(system_zone)) {
  quiet_libical();
}

fs::path VdirStore::default_root() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  return fs::path(home) / ".local" / "share" / "calendars";
}

Access VdirStore::access() {
  struct stat st{};
  if (::stat(root_.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? Access::not_determined : Access::denied;
  if (!S_ISDIR(st.st_mode) || ::access(root_.c_str(), R_OK | X_OK) != 0) return Access::denied;
  return Access::authorized;
}

// Nothing to ask: the answer is whether the folder can be read.
void VdirStore::request_access(std::function<void(bool)> answer) { answer(access() == Access::authorized); }

std::vector<VdirStore::Listed> VdirStore::list() {
  std::vector<Listed> out;
  for (const auto& source : sorted_entries(root_, true)) {
    const std::string source_title = title_of(source);
    for (const auto& folder : sorted_entries(source, true)) {
      Calendar c;
      c.id = source.filename().string() + "/" + folder.filename().string();
      c.title = title_of(folder);
      c.source_title = source_title;
      c.color = color_of(folder);
      c.allows_changes = ::access(folder.c_str(), W_OK) == 0;
      out.push_back({std::move(c), folder});
    }
  }
  return out;
}

std::optional<VdirStore::Listed> VdirStore::find(std::string_view calendar_id) {
  for (auto& listed : list())
    if (listed.calendar.id == calendar_id) return std::move(listed);
  return std::nullopt;
}

std::vector<Calendar> VdirStore::calendars() {
  std::vector<Calendar> out;
  for (auto& listed : list()) out.push_back(std::move(listed.calendar));
  return out;
}

std::vector<Event> VdirStore::events(const Calendar& calendar, core::TimePoint start, core::TimePoint end) {
  std::vector<Event> out;
  const auto listed = find(calendar.id);
  if (!listed) return out;
  const Range range{start, end};
  for (const auto& file : sorted_entries(listed->folder, false)) {
    auto text = core::read_file(file, kMaxItemBytes);
    if (!text) continue;
    auto events = read_item(*text, listed->calendar, range, system_zone_);
    out.insert(out.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return *a.start < *b.start; });
  return out;
}

std::optional<Event> VdirStore::event(std::string_view id) {
  if (id.empty()) return std::nullopt;
  for (const auto& listed : list()) {
    for (const auto& file : sorted_entries(listed.folder, false)) {
      auto text = core::read_file(file, kMaxItemBytes);
      if (!text) continue;
      auto events = read_item(*text, listed.calendar, std::nullopt, system_zone_);
      if (events.empty() || events.front().id != id) continue;
      item_files_[std::string(id)] = file;
      return std::move(events.front());
    }
  }
  return std::nullopt;
}

core::Result<std::string> VdirStore::save(const Event& e) {
  if (!e.calendar || !e.start || !e.end || !e.time_zone) return core::fail("incomplete event");
  const auto listed = find(e.calendar->id);
  if (!listed || !listed->calendar.allows_changes) return core::fail("calendar unavailable");
  const auto* tz = zone_named(*e.time_zone);
  if (!tz) return core::fail("unknown zone");

  // Other runs may save into the same calendar at once.
  const Fd lock(::open((listed->folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return core::fail("cannot open the lock file");
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return core::fail("cannot lock the calendar");

  Component event_component;
  fs::path file;
  std::string uid = e.id;
  if (!uid.empty()) {
    auto known = item_files_.find(uid);
    if (known == item_files_.end()) return core::fail("unknown event");
    file = known->second;
    auto text = core::read_file(file, kMaxItemBytes);
    if (!text) return core::fail("cannot read the event");
    const Component root = parse_text(*text);
    if (!root) return core::fail("cannot read the event");
    std::vector<icalcomponent*> calendars;
    const auto vevents = vevents_of(root.get(), calendars);
    // A series (a rule, extra dates or overrides) is never rewritten from one occurrence.
    if (vevents.size() != 1) return core::fail("the event is part of a series");
    icalcomponent* ev = vevents.front();
    const char* found_uid = icalcomponent_get_uid(ev);
    if (!found_uid || uid != found_uid) return core::fail("the event changed");
    if (icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY) ||
        icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY) ||
        icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY))
      return core::fail("the event is part of a series");
    event_component.reset(icalcomponent_new_clone(ev));
    const int sequence = icalcomponent_get_sequence(event_component.get());
    icalcomponent_set_sequence(event_component.get(), sequence < 0 ? 1 : sequence + 1);
  } else {
    uid = core::hex_lower(core::random_bytes(16));
    file = listed->folder / (uid + ".ics");
    event_component.reset(icalcomponent_new(ICAL_VEVENT_COMPONENT));
    icalcomponent_set_uid(event_component.get(), uid.c_str());
    icalcomponent_add_property(event_component.get(), icalproperty_new_created(utc_now()));
  }

  icalcomponent* ev = event_component.get();
  remove_all(ev, ICAL_SUMMARY_PROPERTY);
  remove_all(ev, ICAL_LOCATION_PROPERTY);
  remove_all(ev, ICAL_DTSTAMP_PROPERTY);
  remove_all(ev, ICAL_LASTMODIFIED_PROPERTY);
  icalcomponent_add_property(ev, icalproperty_new_summary(e.title.value_or("").c_str()));
  if (e.location && !e.location->empty()) icalcomponent_add_property(ev, icalproperty_new_location(e.location->c_str()));
  icalcomponent_add_property(ev, icalproperty_new_dtstamp(utc_now()));
  icalcomponent_add_property(ev, icalproperty_new_lastmodified(utc_now()));
  set_times(ev, e, *tz, *e.time_zone);

  const Component vcalendar(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
  icalcomponent_add_property(vcalendar.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(vcalendar.get(), icalproperty_new_prodid(kProductId));
  if (!e.all_day)
    if (icalcomponent* zone = vtimezone(*e.time_zone)) icalcomponent_add_component(vcalendar.get(), zone);
  icalcomponent_add_component(vcalendar.get(), event_component.release());

  char* text = icalcomponent_as_ical_string_r(vcalendar.get());
  if (!text) return core::fail("cannot write the event");
  const std::string bytes(text);
  std::free(text);
  TRY(core::replace_file(file, bytes, {.sync = true}));
  item_files_[uid] = file;
  return uid;
}

}  // namespace pendrel
