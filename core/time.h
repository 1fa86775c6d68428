#pragma once
// Time formatting and an injectable clock.
//  - Instants are UTC time points with nanosecond precision.
//  - Local time comes from the C library for the instant in question (localtime_r after
//    tzset, so the TZ environment variable is honoured and DST changes are right).
//  - RFC 3339 fractions: none when the sub-second part is zero, otherwise the shortest of
//    3, 6 or 9 digits that is exact. Times before 1970 take the floor, so the fraction is
//    never negative.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock();
  virtual TimePoint now() const = 0;
};

// The real clock, one for the whole process.
const Clock& system_clock();

// A clock that moves only when told to; for tests. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start);
  TimePoint now() const override;
  void set(TimePoint value);
  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

// Local time as "%Y-%m-%d %H:%M:%S%.3f %z": "2026-12-21 17:19:19.042 +0100". The
// milliseconds are truncated, not rounded.
std::string log_stamp(TimePoint t);

// Local time with its offset: "2026-12-21T17:19:19+01:00".
std::string rfc3339_local(TimePoint t);

// UTC, written with "+00:00" (never "Z"): "2026-12-21T16:19:19.500+00:00".
std::string rfc3339_utc(TimePoint t);

// The instant shown at the given offset from UTC, for example -03:30.
std::string rfc3339_with_offset(TimePoint t, std::chrono::minutes offset);

// An RFC 3339 date-time: "2025-03-01T09:00:00Z", "2025-03-01t09:00:00.5+02:00". The zone
// (Z or an offset up to 23:59) is required; the fraction may have any number of digits, and
// those past nanoseconds are dropped. Dates are checked against the calendar (no 30 February);
// seconds run 00..59 (no leap second). Anything else, surrounding white space included, is none,
// and so is an instant outside the time point's range (time_from_seconds).
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// A day written exactly "YYYY-MM-DD" (four, two and two digits), and a real calendar date.
std::optional<std::chrono::year_month_day> parse_day(std::string_view text);

// The instant `seconds` since the Unix epoch plus `nanos` (0..999999999) past them, or
// millisecond counts from outside: none when a time point cannot hold it (before
// 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z), never a wrapped one.
std::optional<TimePoint> time_from_seconds(std::int64_t seconds, std::int64_t nanos = 0);
std::optional<TimePoint> time_from_millis(std::int64_t millis);

// Whole milliseconds from `from` until now on the steady clock, for durations in log lines.
std::uint64_t millis_since(std::chrono::steady_clock::time_point from);

// Milliseconds and seconds since the Unix epoch, both rounded down.
std::int64_t unix_millis(TimePoint t);
std::int64_t unix_seconds(TimePoint t);

}  // namespace core
