#pragma once
// Recurrence rules (RRULE) walked on wall-clock time by RFC 5545's table of BYxxx parts.
// Instances are local date-times; placing them on the time line is the caller's work.
//  - A walk goes from `from` to `to` only. A rule without COUNT starts in the period that
//    holds `from`; a COUNT rule counts the instances before it a period (below a day: a day)
//    at a time without listing them. So a walk costs the days between DTSTART and `to` at
//    most, never the instances before `from`.
//  - DTSTART is the first instance and counts toward COUNT, whether or not the rule
//    matches it; the walk never visits it.
//  - Dates that do not exist (30 February) are never instances. UNTIL is the caller's: it
//    may be an instant, which only the caller can place.

#include <date/date.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

struct icalrecurrencetype;

namespace pendrel {

using LocalTime = date::local_seconds;

struct Rule {
  enum class Frequency { secondly, minutely, hourly, daily, weekly, monthly, yearly };
  struct WeekDay {
    unsigned weekday = 0;  // 0 Sunday .. 6 Saturday
    int ordinal = 0;       // the nth in the month or year, from the end when negative; 0: every
  };

  Frequency frequency = Frequency::daily;
  std::int64_t interval = 1;
  std::int64_t count = 0;  // 0: no COUNT
  unsigned week_start = 1;  // Monday
  std::vector<int> seconds, minutes, hours;  // sorted, no repeats
  std::vector<WeekDay> days;
  std::vector<int> month_days, year_days, week_numbers, months, set_positions;
};

// The rule libical read; none for one that cannot be walked: no frequency, another calendar
// scale, a value out of range, or a frequency below a day for an all-day series (whose
// BYHOUR, BYMINUTE and BYSECOND are ignored).
std::optional<Rule> rule_from(const icalrecurrencetype& rule, bool all_day);
std::optional<Rule> parse_rule(std::string_view text, bool all_day);

// Calls visit(t) for the rule's instances t after DTSTART with from <= t <= to, in order,
// while it returns true.
void walk(const Rule& rule, LocalTime dtstart, LocalTime from, LocalTime to,
          const std::function<bool(LocalTime)>& visit);

}  // namespace pendrel
