#include "core/time.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace core {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class SystemClock final : public Clock {
 public:
  TimePoint now() const override {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }
};

// An instant split into whole seconds (floor) and the nanoseconds past them (0..999999999).
struct Split {
  std::time_t seconds;
  std::int64_t nanos;
};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// In whole numbers: near the ends of the range the seconds, put back into nanoseconds, no
// longer fit.
Split split(TimePoint t) {
  const std::int64_t count = t.time_since_epoch().count();
  std::int64_t whole = count / kNanosPerSecond, nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --whole;
  }
  return {static_cast<std::time_t>(whole), nanos};
}

// The C library's local time for the instant. When the instant cannot be converted the
// fields are those of UTC.
std::tm local_tm(std::time_t seconds) {
  // tzset and localtime_r share one process-wide lock, and tzset looks at the zone file each
  // time: a thread that asks again for the same second under the same TZ gets its last answer.
  struct Last {
    bool valid = false;
    std::time_t seconds = 0;
    std::optional<std::string> tz;
    std::tm tm{};
  };
  thread_local Last last;
  const char* tz = std::getenv("TZ");
  if (last.valid && last.seconds == seconds && last.tz.has_value() == (tz != nullptr) && (!tz || *last.tz == tz))
    return last.tm;
  ::tzset();
  std::tm tm{};
  if (::localtime_r(&seconds, &tm) == nullptr) {
    tm = std::tm{};
    ::gmtime_r(&seconds, &tm);
    tm.tm_gmtoff = 0;
  }
  last.valid = true;
  last.seconds = seconds;
  last.tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  last.tm = tm;
  return tm;
}

// Whole minutes of a UTC offset given in seconds, truncated toward zero (as strftime's %z).
minutes offset_minutes(long gmtoff_seconds) { return minutes(gmtoff_seconds / 60); }

// "+HH:MM" or "-HH:MM"; `colon` false gives "+HHMM".
std::string format_offset(minutes offset, bool colon) {
  const long total = static_cast<long>(offset.count());
  const char sign = total < 0 ? '-' : '+';
  const long magnitude = total < 0 ? -total : total;
  return fmt::format("{}{:02}{}{:02}", sign, magnitude / 60, colon ? ":" : "", magnitude % 60);
}

std::string rfc3339_fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// The digits of text[pos, pos + n) as a number; none unless all are ASCII digits.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::chrono::year_month_day> date_at(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

Clock::~Clock() = default;

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(TimePoint value) {
  std::lock_guard lock(mutex_);
  now_ = value;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

std::string log_stamp(TimePoint t) {
  const Split s = split(t);
  const std::tm tm = local_tm(s.seconds);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     s.nanos / 1'000'000, format_offset(offset_minutes(tm.tm_gmtoff), false));
}

std::string rfc3339_local(TimePoint t) {
  const std::tm tm = local_tm(split(t).seconds);
  // The fields are rebuilt from the whole-minute offset, so the text always names the
  // exact instant (historic offsets with seconds, such as local mean time, lose them).
  return rfc3339_with_offset(t, offset_minutes(tm.tm_gmtoff));
}

std::string rfc3339_utc(TimePoint t) { return rfc3339_with_offset(t, minutes(0)); }

std::string rfc3339_with_offset(TimePoint t, std::chrono::minutes offset) {
  // Shifted in whole seconds, which cannot overflow where nanoseconds would.
  const Split s = split(t);
  const std::chrono::sys_seconds shifted{seconds(s.seconds) + offset};
  const auto day = floor<days>(shifted);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<seconds> clock(shifted - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     rfc3339_fraction(s.nanos), format_offset(offset, true));
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  const auto date = date_at(text);
  if (!date || text.size() < 20 || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto hh = digits(text, 11, 2), mm = digits(text, 14, 2), ss = digits(text, 17, 2);
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    if (pos + 6 > text.size() || text[pos + 3] != ':') return std::nullopt;
    const auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes(sign * (*oh * 60 + *om));
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Years 0000..9999 in seconds fit easily; only the nanoseconds can leave the range.
  const std::int64_t day = std::chrono::sys_days(*date).time_since_epoch().count();
  const std::int64_t local = day * 86'400 + *hh * 3'600 + *mm * 60 + *ss;
  return time_from_seconds(local - offset.count() * 60, nanos);
}

std::optional<std::chrono::year_month_day> parse_day(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  return date_at(text);
}

std::optional<TimePoint> time_from_seconds(std::int64_t whole, std::int64_t nanos) {
  if (nanos < 0 || nanos >= kNanosPerSecond) return std::nullopt;
  // The first instants of the range lie in a second whose start does not fit: count from the
  // next second back.
  if (whole < 0 && nanos > 0) {
    ++whole;
    nanos -= kNanosPerSecond;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(whole, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total))
    return std::nullopt;
  return TimePoint(nanoseconds(total));
}

std::optional<TimePoint> time_from_millis(std::int64_t millis) {
  std::int64_t whole = millis / 1000, rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    --whole;
  }
  return time_from_seconds(whole, rest * 1'000'000);
}

std::int64_t unix_millis(TimePoint t) {
  return floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::int64_t unix_seconds(TimePoint t) { return floor<seconds>(t).time_since_epoch().count(); }

std::uint64_t millis_since(std::chrono::steady_clock::time_point from) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
}

}  // namespace core
