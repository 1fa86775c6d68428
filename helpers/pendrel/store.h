#pragma once
// What the helper needs of a calendar store: the access status and request, the calendars,
// one calendar's events over a range, and saving one event. On macOS this is the system's
// event store; here it is the vdir store (vdir_store.h) or, in tests, memory_store.h.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace pendrel {

// The system's values: 3 is the only one that gives access; 4 (write-only) does not.
enum class Access : int { not_determined = 0, restricted = 1, denied = 2, authorized = 3, write_only = 4 };

struct Calendar {
  std::string id{};
  std::string title{};
  std::optional<std::string> source_title{};  // none: the calendar has no source
  std::vector<double> color{};               // colour components, 0..1; empty: no colour
  bool allows_changes = false;
};

struct Event {
  std::string id{};                        // empty for a new event, or when the store gives none
  std::optional<Calendar> calendar{};      // none: the event has no calendar
  std::optional<std::string> title{};
  std::optional<core::TimePoint> start{};
  std::optional<core::TimePoint> end{};
  bool all_day = false;
  std::optional<std::string> time_zone{};  // an IANA name; none: a floating event
  std::optional<std::string> location{};
  bool recurring = false;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual Access access() = 0;
  // Asks for access. `answer` may be called on any thread, once; never is allowed too.
  virtual void request_access(std::function<void(bool granted)> answer) = 0;

  // Every calendar, in the store's order.
  virtual std::vector<Calendar> calendars() = 0;
  // The events of `calendar` that overlap [start, end), occurrences of a series one by one.
  virtual std::vector<Event> events(const Calendar& calendar, core::TimePoint start, core::TimePoint end) = 0;
  // The event with this id (one occurrence of a series names its own); none when unknown.
  virtual std::optional<Event> event(std::string_view id) = 0;
  // Saves this one event (a new one when its id is empty; of a series, that occurrence
  // alone) and commits at once; gives the saved event's id.
  virtual core::Result<std::string> save(const Event& event) = 0;
};

}  // namespace pendrel
