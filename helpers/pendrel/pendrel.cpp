/*
 * Answers one JSON request about calendars with one JSON reply. A request passes the size and
 * shape checks first, then "permission" is handled, then the store's access is checked, and only
 * then do the other actions run. Missing or mistyped members read as empty values, so the checks
 * on those values also catch them. Timed events travel as UTC instants and all-day ones as bare
 * days, converted in the event's zone. While an access answer is awaited, the calling thread turns
 * the Loop, whose mutex-guarded queue carries work over from other threads.
 */
#include "helpers/pendrel/pendrel.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "core/text.h"
#include "helpers/pendrel/zones.h"

namespace pendrel {
namespace {

using core::Json;
using std::chrono::steady_clock;

Json failure(std::string_view text) { return Json{{"error", text}}; }

// A string member's value; "" when it is missing or not a string.
std::string str(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// True only for a member that is JSON true.
bool flag(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into the given object, so it holds only while that object lives unchanged;
// save uses it while execute still owns the parsed request.
const Json* object_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Ids never become paths: the calendar is found in the store's own listing.
std::optional<Calendar> find_calendar(Store& store, std::string_view id) {
  // The range-for keeps the returned listing alive, so a match can be moved out of it.
  for (auto& calendar : store.calendars())
    if (calendar.id == id) return std::move(calendar);
  return std::nullopt;
}

Json permission(Store& store, Loop& loop, const Options& options) {
  if (store.access() == Access::authorized) return Json{{"ok", true}};

  // Read and written on this thread only: the answer is handed over through the loop. Shared,
  // so an answer that comes after the wait has ended touches nothing that is gone.
  struct Answer {
    bool done = false;
    bool granted = false;
  };
  auto answer = std::make_shared<Answer>();
  // The answer may arrive on another thread, so the callback only posts; the flags are set when
  // this thread turns the loop.
  store.request_access([&loop, answer](bool granted) {
    loop.post([answer, granted] {
      answer->granted = granted;
      answer->done = true;
    });
  });
  // run_until comes back after any posted work, not just the answer, so the flag is tested again
  // after each turn. The last slice is cut at the deadline: with a 30 ms limit and 20 ms slices,
  // the second turn gets about 10 ms.
  const auto deadline = steady_clock::now() + options.permission_wait;
  for (auto now = steady_clock::now(); !answer->done && now < deadline; now = steady_clock::now())
    loop.run_until(std::min(now + options.loop_slice, deadline));
  // A refusal and a wait that ran out give the same reply.
  if (answer->done && answer->granted) return Json{{"ok", true}};
  return failure(kNotGranted);
}

Json calendars(Store& store) {
  Json list = Json::array();
  for (const auto& calendar : store.calendars()) list.push_back(calendar_json(calendar));
  return Json{{"calendars", std::move(list)}, {"permissionRequired", false}};
}

// A missing calendar, a missing or malformed time and an empty or reversed range share one error.
// Equal start and end count as an empty range.
Json events(const Json& request, Store& store, const Options& options) {
  const auto calendar = find_calendar(store, str(request, "calendarId"));
  if (!calendar) return failure(kInvalidRange);
  const auto start = date(str(request, "start"));
  const auto end = date(str(request, "end"));
  if (!start || !end || *end <= *start) return failure(kInvalidRange);
  Json list = Json::array();
  for (const auto& event : store.events(*calendar, *start, *end)) list.push_back(event_json(event, options.system_zone));
  return Json{{"events", std::move(list)}};
}

// The checks run in a fixed order, calendar, event, zone, times, title, and the first to fail
// picks the message. The store is written once all have passed.
Json save(const Json& request, Store& store) {
  const Json* edit = object_member(request, "edit");
  const Json* target = edit ? object_member(*edit, "calendar") : nullptr;
  if (!target) return failure(kCalendarUnavailable);
  const auto calendar = find_calendar(store, str(*target, "id"));
  if (!calendar || !calendar->allows_changes) return failure(kCalendarUnavailable);

  // An existing event is the starting point of its own edit, so what the edit does not carry, such
  // as the recurring mark, stays as the store gave it. An id that is missing, null or empty means
  // a new event.
  Event event;
  if (const std::string id = str(*edit, "id"); !id.empty()) {
    auto found = store.event(id);
    // An edit never moves an event to another calendar; one without a calendar counts as gone.
    if (!found || !found->calendar || found->calendar->id != calendar->id) return failure(kEventGone);
    event = std::move(*found);
  } else {
    event.calendar = *calendar;
  }

  const std::string zone = str(*edit, "timeZone");
  // Tested before the times: day also gives none for an unknown zone, which would then be reported
  // as bad fields.
  if (!known_zone(zone)) return failure(kInvalidZone);
  const bool all_day = flag(*edit, "allDay");
  const auto start = all_day ? day(str(*edit, "start"), zone) : date(str(*edit, "start"));
  const auto end = all_day ? day(str(*edit, "end"), zone) : date(str(*edit, "end"));
  // The end is exclusive, so an all-day event on 1 March alone ends on 2 March; the same day twice
  // is refused.
  if (!start || !end || *end <= *start) return failure(kInvalidFields);
  const std::string title = str(*edit, "title");
  if (core::is_blank(title)) return failure(kInvalidFields);

  event.title = title;  // as sent, untrimmed
  event.start = start;
  event.end = end;
  event.all_day = all_day;
  event.time_zone = zone;
  // An edit without a location clears the stored one.
  event.location = str(*edit, "location");
  auto saved = store.save(event);
  if (!saved) return failure(kSaveFailed);
  return Json{{"id", std::move(*saved)}, {"ok", true}};
}

// A colour component times 255, truncated toward zero. Values are not clamped to 0..255;
// only to what an int holds, so a wild component cannot make the conversion undefined.
long scaled(double component) {
  const double v = component * 255.0;
  // NaN and the infinities become 0 before the range tests.
  if (!std::isfinite(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

void Loop::post(std::function<void()> work) {
  {
    // The lock is released before the notify, so the woken thread need not wait for it.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  ready_.notify_all();
}

void Loop::run_until(std::chrono::steady_clock::time_point until) {
  std::deque<std::function<void()>> work;
  {
    std::unique_lock lock(mutex_);
    // The predicate sees work posted before the wait began and ignores spurious wakeups. When
    // nothing comes by `until`, the swap takes an empty queue.
    ready_.wait_until(lock, until, [&] { return !queue_.empty(); });
    work.swap(queue_);
  }
  // Run without the lock, so an item can itself post; what it posts stays queued for the next
  // call.
  for (auto& item : work) item();
}

Json execute(std::string_view request, Store& store, Loop& loop, const Options& options) {
  if (request.size() > kMaxRequest) return failure(kInvalidRequest);
  const auto parsed = core::parse_strict(request);
  if (!parsed || !parsed->is_object()) return failure(kInvalidRequest);
  const std::string action = str(*parsed, "action");

  // Only this action may ask for access.
  if (action == "permission") return permission(store, loop, options);
  // Access is tested before the action's name, so an unknown action without access is told to ask
  // for access. Listing calendars gets an empty list and a mark instead of an error.
  if (store.access() != Access::authorized) {
    if (action == "calendars") return Json{{"calendars", Json::array()}, {"permissionRequired", true}};
    return failure(kNeedAccess);
  }
  if (action == "calendars") return calendars(store);
  if (action == "events") return events(*parsed, store, options);
  if (action == "save") return save(*parsed, store);
  return failure(kUnknownAction);
}

std::string iso_time(core::TimePoint t) {
  // Floored, not cut toward zero, so times before 1970 keep a positive clock: one millisecond
  // before the epoch is day -1 and 86,399,999 ms, or 23:59:59.999 on 31 December 1969.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss clock(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::optional<core::TimePoint> date(std::string_view text) { return core::parse_rfc3339(text); }

bool known_zone(std::string_view zone) { return zone_named(zone) != nullptr; }

std::optional<core::TimePoint> day(std::string_view text, std::string_view zone) {
  const auto ymd = core::parse_day(text);
  const auto* tz = zone_named(zone);
  if (!ymd || !tz) return std::nullopt;
  // Both libraries count local days from 1970, so the bare count carries the day from one type to
  // the other. The range test that follows must come before the conversion to nanoseconds, which
  // would overflow.
  const date::local_days local{date::days{std::chrono::local_days(*ymd).time_since_epoch().count()}};
  // Days past what a time point holds (it ends in 2262) are no days of ours.
  if (local < date::local_days(date::year(1678) / 1 / 1) || local > date::local_days(date::year(2262) / 1 / 1))
    return std::nullopt;
  return core::TimePoint(day_start(*tz, local).time_since_epoch());
}

std::string day_string(core::TimePoint t, std::string_view zone) {
  const auto* tz = zone_named(zone);
  if (!tz) tz = zone_named("UTC");
  // Flooring keeps a fraction of a second before midnight in the day it belongs to, before 1970
  // too.
  const auto whole = date::floor<std::chrono::seconds>(date::sys_time<std::chrono::nanoseconds>{t.time_since_epoch()});
  // With not even UTC at hand, the instant is read as local time unchanged, which gives the UTC
  // day.
  const auto local = tz ? to_local(*tz, whole) : date::local_seconds{whole.time_since_epoch()};
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string color_text(const std::vector<double>& c) {
  if (c.empty()) return {};
  // One or two components repeat the first: {0.5} gives 127 three times, "#7f7f7f". Components
  // after the third are ignored.
  const bool grey = c.size() < 3;
  return fmt::format("#{:02x}{:02x}{:02x}", static_cast<unsigned>(scaled(c[0])),
                     static_cast<unsigned>(scaled(grey ? c[0] : c[1])), static_cast<unsigned>(scaled(grey ? c[0] : c[2])));
}

Json calendar_json(const Calendar& calendar) {
  return Json{{"provider", "mac"},
              {"account", calendar.source_title.value_or("")},
              {"id", calendar.id},
              {"name", calendar.title},
              {"color", color_text(calendar.color)},
              {"writable", calendar.allows_changes}};
}

Json event_json(const Event& event, std::string_view system_zone) {
  // An event without a zone floats and takes the system's, in the reply's timeZone and in its
  // all-day days alike.
  const std::string zone = event.time_zone ? *event.time_zone : std::string(system_zone);
  auto when = [&](const std::optional<core::TimePoint>& t) -> std::string {
    if (!t) return {};
    // day_string undoes what day did in save when the zone is the same, so a saved day is listed
    // as that day.
    return event.all_day ? day_string(*t, zone) : iso_time(*t);
  };
  return Json{{"id", event.id},
              {"calendarId", event.calendar ? event.calendar->id : ""},
              {"provider", "mac"},
              {"account", event.calendar ? event.calendar->source_title.value_or("") : ""},
              {"title", event.title.value_or("")},
              {"start", when(event.start)},
              {"end", when(event.end)},
              {"allDay", event.all_day},
              {"timeZone", zone},
              {"location", event.location.value_or("")},
              {"writable", event.calendar && event.calendar->allows_changes},
              {"recurring", event.recurring}};
}

std::string system_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name = tz;
    // POSIX allows a colon before the name in TZ.
    if (name.starts_with(':')) name.remove_prefix(1);
    if (known_zone(name)) return std::string(name);
  }
  char target[4096];
  // readlink writes no terminator, so the view is built from the returned length.
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string_view link(target, static_cast<std::size_t>(n));
    const auto at = link.find("zoneinfo/");
    // "zoneinfo/" is nine characters long: /usr/share/zoneinfo/Europe/Paris leaves Europe/Paris. A
    // name that is no known zone falls through to /etc/timezone.
    if (at != std::string_view::npos && known_zone(link.substr(at + 9))) return std::string(link.substr(at + 9));
  }
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name) && known_zone(core::trim(name))) return std::string(core::trim(name));
  return "UTC";
}

}  // namespace pendrel
