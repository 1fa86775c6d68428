#pragma once
// The helper's one request: read, dispatch to "permission", "calendars", "events" or
// "save", and the reply. Replies are written with sorted keys and no line feed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "helpers/pendrel/store.h"

namespace pendrel {

inline constexpr const char* kInvalidRequest = "Invalid Calendar helper request.";
inline constexpr const char* kNotGranted =
    "Calendar access was not granted. Enable Pendrel in System Settings → Privacy & Security → Calendars, then "
    "refresh.";
inline constexpr const char* kNeedAccess = "Allow Mac Calendar access before reading or saving events.";
inline constexpr const char* kUnknownAction = "Unknown Calendar helper action.";
inline constexpr const char* kInvalidRange = "Invalid Mac calendar or date range.";
inline constexpr const char* kCalendarUnavailable = "This Mac calendar is unavailable or read-only.";
inline constexpr const char* kEventGone = "This Mac event no longer exists. Refresh and try again.";
inline constexpr const char* kInvalidZone = "Choose a valid IANA time zone.";
inline constexpr const char* kInvalidFields = "Enter a title and a valid start and end time.";
inline constexpr const char* kSaveFailed =
    "Mac Calendar could not save the event. Check that the calendar is writable and try again.";

// Larger requests are refused unread: no caller sends anything near it.
inline constexpr std::size_t kMaxRequest = 1 << 20;

// The main thread's loop: work posted from any thread runs inside run_until, on the thread
// that turns it.
class Loop {
 public:
  void post(std::function<void()> work);
  // Runs posted work until `until`; returns early once some work has run.
  void run_until(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

struct Options {
  std::chrono::milliseconds permission_wait{120'000};
  std::chrono::milliseconds loop_slice{50};
  // The zone of floating events.
  std::string system_zone = "UTC";
};

core::Json execute(std::string_view request, Store& store, Loop& loop, const Options& options = {});

// Times: "2025-03-01T14:30:00.000Z", always milliseconds and Z.
std::string iso_time(core::TimePoint t);
// Any RFC 3339 date-time; none for anything else, a bare day included.
std::optional<core::TimePoint> date(std::string_view text);
// The first instant of the day "yyyy-MM-dd" in the zone (where midnight does not exist, the
// instant the day begins); none for another form, an unknown zone, or a day outside
// 1678-01-01..2262-01-01, near the ends of what a time point holds.
std::optional<core::TimePoint> day(std::string_view text, std::string_view zone);
// The day that holds `t` in the zone, "yyyy-MM-dd"; UTC when the zone is unknown.
std::string day_string(core::TimePoint t, std::string_view zone);
bool known_zone(std::string_view zone);

// "#rrggbb" from colour components (grey when fewer than three); "" without any.
std::string color_text(const std::vector<double>& components);

core::Json calendar_json(const Calendar& calendar);
core::Json event_json(const Event& event, std::string_view system_zone);

// The zone this system runs in: TZ when it names a zone, else /etc/localtime's, else UTC.
std::string system_zone_name();

}  // namespace pendrel
