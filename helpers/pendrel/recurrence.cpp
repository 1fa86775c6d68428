#include "helpers/pendrel/recurrence.h"

#include <libical/ical.h>
#include <strings.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

namespace pendrel {
namespace {

using date::days;
using std::chrono::seconds;
using Day = date::local_days;
using Frequency = Rule::Frequency;

constexpr std::int64_t kDay = 86400;
// Day counts of a rule below a day are kept for this many phases; past it they are worked
// out again each time.
constexpr std::size_t kMaxPhases = 1 << 16;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

bool contains(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether the list names `value` of 1..n, counting from 1 at the start or from -1 at the end.
bool names(const std::vector<int>& list, int value, int n) {
  for (int x : list)
    if (x > 0 ? x == value : x == value - n - 1) return true;
  return false;
}

Day week_one(date::year y, unsigned week_start) {
  const Day jan4{y / date::January / 4};
  return jan4 - days((date::weekday(jan4).c_encoding() + 7 - week_start) % 7);
}

// A day's week in its own week-numbering year (week 1 is the first with four days of
// January), and that year's number of weeks.
struct WeekNumber {
  int number;
  int weeks;
};

WeekNumber week_number(Day d, date::year y, unsigned week_start) {
  Day first = week_one(y, week_start);
  Day next = week_one(y + date::years(1), week_start);
  if (d >= next) {
    first = next;
    next = week_one(y + date::years(2), week_start);
  } else if (d < first) {
    next = first;
    first = week_one(y - date::years(1), week_start);
  }
  return {static_cast<int>((d - first).count() / 7) + 1, static_cast<int>((next - first).count() / 7)};
}

class Walker {
 public:
  Walker(const Rule& rule, LocalTime dtstart) : r_(rule), dtstart_(dtstart), start_day_(date::floor<days>(dtstart)) {
    const date::year_month_day ymd(start_day_);
    month0_ = static_cast<int>(static_cast<unsigned>(ymd.month()));
    month_day0_ = static_cast<int>(static_cast<unsigned>(ymd.day()));
    weekday0_ = date::weekday(start_day_).c_encoding();
    day_parts_ = !r_.month_days.empty() || !r_.year_days.empty() || !r_.week_numbers.empty() || !r_.days.empty();
    // Up to a day, a rule without day parts or months takes every day alike.
    every_day_ = !day_parts_ && r_.months.empty() && r_.frequency <= Frequency::daily;
    week_offset_ = (r_.week_start + 3) % 7;  // day 0 of the epoch is a Thursday

    const std::int64_t tod = (dtstart - start_day_).count();
    auto or_own = [](const std::vector<int>& list, std::int64_t own) {
      return list.empty() ? std::vector<int>{static_cast<int>(own)} : list;
    };
    const auto hrs = or_own(r_.hours, tod / 3600), mins = or_own(r_.minutes, tod / 60 % 60),
               secs = or_own(r_.seconds, tod % 60);
    switch (r_.frequency) {
      case Frequency::secondly: unit_ = 1; offsets_ = {0}; break;
      case Frequency::minutely:
        unit_ = 60;
        offsets_.assign(secs.begin(), secs.end());
        break;
      case Frequency::hourly:
        unit_ = 3600;
        for (int m : mins)
          for (int s : secs) offsets_.push_back(m * 60 + s);
        break;
      default:
        for (int h : hrs)
          for (int m : mins)
            for (int s : secs) times_.push_back(h * 3600 + m * 60 + s);
        break;
    }
    if (unit_ > 0) {
      // Every period below a day holds the same offsets, so BYSETPOS chooses once.
      if (!r_.set_positions.empty()) {
        std::vector<std::int64_t> chosen;
        for (std::int64_t i : picks(static_cast<std::int64_t>(offsets_.size())))
          chosen.push_back(offsets_[static_cast<std::size_t>(i)]);
        offsets_ = std::move(chosen);
      }
      step_ = unit_ * r_.interval;
    }
  }

  void run(LocalTime from, LocalTime to, const std::function<bool(LocalTime)>& visit) {
    remaining_ = r_.count > 0 ? r_.count - 1 : -1;  // DTSTART is the first
    if (remaining_ == 0 || to < from) return;
    if (unit_ > 0) sub_day(from, to, visit);
    else periods(from, to, visit);
  }

 private:
  // What one instance does to the walk: counted, skipped before `from`, or visited.
  enum class Step { next, stop };
  Step take(LocalTime t, LocalTime from, LocalTime to, const std::function<bool(LocalTime)>& visit) {
    if (t <= dtstart_) return Step::next;
    if (remaining_ == 0) return Step::stop;
    if (remaining_ > 0) --remaining_;
    if (t < from) return Step::next;
    if (t > to || !visit(t)) return Step::stop;
    return Step::next;
  }

  // Uses up `n` instances before the walk's start; false when the count runs out on them.
  bool skip(std::int64_t n) {
    if (remaining_ < 0) return true;
    remaining_ -= n;
    return remaining_ > 0;
  }

  // Indices BYSETPOS picks from n instances, ascending.
  std::vector<std::int64_t> picks(std::int64_t n) const {
    std::vector<std::int64_t> out;
    for (int p : r_.set_positions) {
      const std::int64_t i = p > 0 ? p - 1 : n + p;
      if (i >= 0 && i < n) out.push_back(i);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  bool day_matches(Day d) const {
    if (every_day_) return true;
    const date::year_month_day ymd(d);
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int month_day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    if (!r_.months.empty() && !contains(r_.months, month)) return false;
    const int month_length = static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
    if (!r_.month_days.empty() && !names(r_.month_days, month_day, month_length)) return false;
    const int year_day = static_cast<int>((d - Day(ymd.year() / date::January / 1)).count()) + 1;
    const int year_length = ymd.year().is_leap() ? 366 : 365;
    if (!r_.year_days.empty() && !names(r_.year_days, year_day, year_length)) return false;
    if (!r_.week_numbers.empty()) {
      const auto week = week_number(d, ymd.year(), r_.week_start);
      if (!names(r_.week_numbers, week.number, week.weeks)) return false;
    }
    const unsigned weekday = date::weekday(d).c_encoding();
    if (!r_.days.empty()) {
      // Ordinals count within the month (monthly, or yearly by month) or the year; with
      // week numbers, and below monthly, a weekday is only a weekday.
      const bool yearly = r_.frequency == Frequency::yearly, monthly = r_.frequency == Frequency::monthly;
      const bool ordinals = (monthly || yearly) && r_.week_numbers.empty();
      const bool in_month = monthly || !r_.months.empty();
      const int position = in_month ? month_day : year_day, length = in_month ? month_length : year_length;
      bool any = false;
      for (const auto& day : r_.days) {
        if (day.weekday != weekday) continue;
        if (day.ordinal == 0 || !ordinals ||
            day.ordinal == (day.ordinal > 0 ? (position - 1) / 7 + 1 : -((length - position) / 7 + 1))) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    if (!day_parts_) {
      // Without day parts a period repeats DTSTART's day.
      switch (r_.frequency) {
        case Frequency::yearly:
          if (month_day != month_day0_ || (r_.months.empty() && month != month0_)) return false;
          break;
        case Frequency::monthly:
          if (month_day != month_day0_) return false;
          break;
        case Frequency::weekly:
          if (weekday != weekday0_) return false;
          break;
        default: break;
      }
    }
    return true;
  }

  // ---- below a day: a grid of DTSTART + k * step, one period per grid point ----

  bool period_matches(std::int64_t tod) const {
    if (!r_.hours.empty() && !contains(r_.hours, static_cast<int>(tod / 3600))) return false;
    if (unit_ <= 60 && !r_.minutes.empty() && !contains(r_.minutes, static_cast<int>(tod / 60 % 60))) return false;
    if (unit_ == 1 && !r_.seconds.empty() && !contains(r_.seconds, static_cast<int>(tod % 60))) return false;
    return true;
  }

  // The first grid point's offset into day n; past the day when none falls in it.
  std::int64_t first_point(std::int64_t n) const {
    return floor_mod(dtstart_.time_since_epoch().count() - n * kDay, step_);
  }

  // The instances of day n, DTSTART's day included whole.
  std::int64_t day_count(std::int64_t n) {
    if (!day_matches(Day(days(n)))) return 0;
    const std::int64_t first = first_point(n);
    if (auto known = phase_counts_.find(first); known != phase_counts_.end()) return known->second;
    std::int64_t c = 0;
    for (std::int64_t tod = first; tod < kDay; tod += step_)
      if (period_matches(tod - tod % unit_)) c += static_cast<std::int64_t>(offsets_.size());
    if (phase_counts_.size() < kMaxPhases) phase_counts_.emplace(first, c);
    return c;
  }

  void sub_day(LocalTime from, LocalTime to, const std::function<bool(LocalTime)>& visit) {
    const std::int64_t n0 = start_day_.time_since_epoch().count();
    const std::int64_t from_day = date::floor<days>(from).time_since_epoch().count();
    const std::int64_t to_day = date::floor<days>(to).time_since_epoch().count();
    std::int64_t n = std::max(n0, from_day);
    if (remaining_ > 0 && from_day > n0) {
      // Whole days before the walk's start are counted, not listed; DTSTART's own day is
      // listed, for the instances before DTSTART do not count.
      bool go = true;
      day_instances(n0, [&](LocalTime t) {
        if (t > dtstart_ && !skip(1)) go = false;
        return go;
      });
      if (!go) return;
      n = n0 + 1;
      if (every_day_) {
        // Days repeat their instances with the grid's phase: count whole cycles of it at once.
        const std::int64_t cycle = step_ / std::gcd(step_, kDay);
        if (cycle <= static_cast<std::int64_t>(kMaxPhases)) {
          std::int64_t per_cycle = 0;
          for (std::int64_t j = 0; j < cycle; ++j) per_cycle += day_count(n + j);
          const std::int64_t cycles = (from_day - n) / cycle;
          if (!skip(cycles * per_cycle)) return;
          n += cycles * cycle;
        }
      }
      for (; n < from_day; ++n)
        if (!skip(day_count(n))) return;
    }
    for (; n <= to_day; ++n) {
      if (day_count(n) == 0) continue;
      bool go = true;
      day_instances(n, [&](LocalTime t) {
        go = take(t, from, to, visit) == Step::next;
        return go;
      });
      if (!go) return;
    }
  }

  template <class F>
  void day_instances(std::int64_t n, F f) const {
    if (!day_matches(Day(days(n)))) return;
    const std::int64_t midnight = n * kDay;
    for (std::int64_t tod = first_point(n); tod < kDay; tod += step_) {
      const std::int64_t start = tod - tod % unit_;
      if (!period_matches(start)) continue;
      for (std::int64_t offset : offsets_)
        if (!f(LocalTime(seconds(midnight + start + offset)))) return;
    }
  }

  // ---- a day and longer: periods of days, each day with the rule's times ----

  std::int64_t period_of(Day d) const {
    const std::int64_t n = d.time_since_epoch().count();
    const date::year_month_day ymd(d);
    switch (r_.frequency) {
      case Frequency::daily: return n;
      case Frequency::weekly: return floor_div(n - week_offset_, 7);
      case Frequency::monthly:
        return std::int64_t{static_cast<int>(ymd.year())} * 12 + static_cast<unsigned>(ymd.month()) - 1;
      default: return static_cast<int>(ymd.year());
    }
  }

  void fill(std::int64_t p) {
    Day first, last;
    switch (r_.frequency) {
      case Frequency::daily: first = last = Day(days(p)); break;
      case Frequency::weekly:
        first = Day(days(p * 7 + week_offset_));
        last = first + days(6);
        break;
      case Frequency::monthly: {
        const auto ym =
            date::year(static_cast<int>(floor_div(p, 12))) / date::month(static_cast<unsigned>(floor_mod(p, 12) + 1));
        first = Day(ym / 1);
        last = Day(ym / date::last);
        break;
      }
      default:
        first = Day(date::year(static_cast<int>(p)) / date::January / 1);
        last = Day(date::year(static_cast<int>(p)) / date::December / 31);
        break;
    }
    days_.clear();
    for (Day d = first; d <= last; d += days(1))
      if (day_matches(d)) days_.push_back(d);
    if (!r_.set_positions.empty())
      chosen_ = picks(static_cast<std::int64_t>(days_.size()) * static_cast<std::int64_t>(times_.size()));
  }

  // The instance at index i of the filled period's days times the rule's times.
  LocalTime chosen_instance(std::int64_t i) const {
    const auto per_day = static_cast<std::int64_t>(times_.size());
    return days_[static_cast<std::size_t>(i / per_day)] + seconds(times_[static_cast<std::size_t>(i % per_day)]);
  }

  // The filled period's instances after DTSTART, days before `from` counted, not listed.
  Step period_instances(LocalTime from, LocalTime to, const std::function<bool(LocalTime)>& visit) {
    if (!r_.set_positions.empty()) {
      for (std::int64_t i : chosen_)
        if (take(chosen_instance(i), from, to, visit) == Step::stop) return Step::stop;
      return Step::next;
    }
    const Day from_day = date::floor<days>(from);
    for (Day d : days_) {
      if (d < start_day_) continue;
      auto first = times_.begin();
      if (d == start_day_) first = std::upper_bound(times_.begin(), times_.end(), (dtstart_ - start_day_).count());
      if (d < from_day) {
        if (!skip(times_.end() - first)) return Step::stop;
        continue;
      }
      for (auto it = first; it != times_.end(); ++it)
        if (take(d + seconds(*it), from, to, visit) == Step::stop) return Step::stop;
    }
    return Step::next;
  }

  std::int64_t count_after_start() const {
    const auto per_day = static_cast<std::int64_t>(times_.size());
    std::int64_t c = 0;
    if (!r_.set_positions.empty()) {
      for (std::int64_t i : chosen_) c += chosen_instance(i) > dtstart_;
      return c;
    }
    for (Day d : days_) {
      if (d > start_day_) c += per_day;
      else if (d == start_day_)
        c += times_.end() - std::upper_bound(times_.begin(), times_.end(), (dtstart_ - start_day_).count());
    }
    return c;
  }

  void periods(LocalTime from, LocalTime to, const std::function<bool(LocalTime)>& visit) {
    const std::int64_t p0 = period_of(start_day_);
    const std::int64_t p_from = period_of(date::floor<days>(from));
    const std::int64_t p_to = period_of(date::floor<days>(to));
    std::int64_t p = p0;
    if (remaining_ > 0) {
      if (every_day_ && r_.set_positions.empty() && p_from > p0) {
        // Every day after DTSTART's holds all the times: count them, not walk them.
        fill(p0);
        if (!skip(count_after_start())) return;
        const std::int64_t periods = (std::min(p_from - 1, p_to) - p0) / r_.interval;
        if (!skip(periods * static_cast<std::int64_t>(times_.size()))) return;
        p = p0 + (periods + 1) * r_.interval;
      }
      for (; p < p_from && p <= p_to; p += r_.interval) {
        fill(p);
        if (!skip(count_after_start())) return;
      }
    } else if (p_from > p0) {
      p = p0 + floor_div(p_from - p0, r_.interval) * r_.interval;
    }
    for (; p <= p_to; p += r_.interval) {
      fill(p);
      if (period_instances(from, to, visit) == Step::stop) return;
    }
  }

  const Rule& r_;
  LocalTime dtstart_;
  Day start_day_;
  int month0_ = 1, month_day0_ = 1;
  unsigned weekday0_ = 0;
  bool day_parts_ = false;
  bool every_day_ = false;
  std::int64_t week_offset_ = 0;
  std::int64_t remaining_ = -1;  // instances left to COUNT; -1: no COUNT

  std::int64_t unit_ = 0;  // below a day: the period's length in seconds
  std::int64_t step_ = 0;
  std::vector<std::int64_t> offsets_;  // instances' offsets into a period, after BYSETPOS
  std::unordered_map<std::int64_t, std::int64_t> phase_counts_;

  std::vector<int> times_;  // a day and longer: the times of day, in seconds
  std::vector<Day> days_;   // the filled period's matching days
  std::vector<std::int64_t> chosen_;
};

// The values of one BYxxx array, which ends at ICAL_RECURRENCE_ARRAY_MAX unless full; false
// when one is outside [low, high] or zero where zero is not allowed.
template <std::size_t N>
bool read_list(const short (&values)[N], int low, int high, bool zero, std::vector<int>& out) {
  for (std::size_t i = 0; i < N && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int v = values[i];
    if (v < low || v > high || (!zero && v == 0)) return false;
    out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

}  // namespace

std::optional<Rule> rule_from(const icalrecurrencetype& r, bool all_day) {
  Rule out;
  switch (r.freq) {
    case ICAL_SECONDLY_RECURRENCE: out.frequency = Frequency::secondly; break;
    case ICAL_MINUTELY_RECURRENCE: out.frequency = Frequency::minutely; break;
    case ICAL_HOURLY_RECURRENCE: out.frequency = Frequency::hourly; break;
    case ICAL_DAILY_RECURRENCE: out.frequency = Frequency::daily; break;
    case ICAL_WEEKLY_RECURRENCE: out.frequency = Frequency::weekly; break;
    case ICAL_MONTHLY_RECURRENCE: out.frequency = Frequency::monthly; break;
    case ICAL_YEARLY_RECURRENCE: out.frequency = Frequency::yearly; break;
    default: return std::nullopt;
  }
  if (r.rscale != nullptr && ::strcasecmp(r.rscale, "GREGORIAN") != 0) return std::nullopt;
  if (all_day && out.frequency < Frequency::daily) return std::nullopt;
  out.interval = r.interval > 0 ? r.interval : 1;
  out.count = r.count > 0 ? r.count : 0;
  if (r.week_start >= ICAL_SUNDAY_WEEKDAY && r.week_start <= ICAL_SATURDAY_WEEKDAY)
    out.week_start = static_cast<unsigned>(r.week_start) - 1;

  // A leap second is no time of ours; 60 is dropped rather than refused.
  std::vector<int> seconds;
  if (!read_list(r.by_second, 0, 60, true, seconds)) return std::nullopt;
  for (int s : seconds)
    if (s < 60) out.seconds.push_back(s);
  if (!seconds.empty() && out.seconds.empty()) return std::nullopt;
  if (!read_list(r.by_minute, 0, 59, true, out.minutes) || !read_list(r.by_hour, 0, 23, true, out.hours) ||
      !read_list(r.by_month_day, -31, 31, false, out.month_days) ||
      !read_list(r.by_year_day, -366, 366, false, out.year_days) ||
      !read_list(r.by_week_no, -53, 53, false, out.week_numbers) ||
      !read_list(r.by_set_pos, -366, 366, false, out.set_positions))
    return std::nullopt;
  for (std::size_t i = 0; i < ICAL_BY_MONTH_SIZE && r.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int month = icalrecurrencetype_month_month(r.by_month[i]);
    if (icalrecurrencetype_month_is_leap(r.by_month[i]) || month < 1 || month > 12) return std::nullopt;
    if (!contains(out.months, month)) out.months.push_back(month);
  }
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int weekday = icalrecurrencetype_day_day_of_week(r.by_day[i]);
    const int ordinal = icalrecurrencetype_day_position(r.by_day[i]);
    if (weekday < ICAL_SUNDAY_WEEKDAY || weekday > ICAL_SATURDAY_WEEKDAY || ordinal < -53 || ordinal > 53)
      return std::nullopt;
    out.days.push_back({static_cast<unsigned>(weekday) - 1, ordinal});
  }
  if (all_day) out.seconds.clear(), out.minutes.clear(), out.hours.clear();
  return out;
}

std::optional<Rule> parse_rule(std::string_view text, bool all_day) {
  const std::string copy(text);
  const icalrecurrencetype r = icalrecurrencetype_from_string(copy.c_str());
  return rule_from(r, all_day);
}

void walk(const Rule& rule, LocalTime dtstart, LocalTime from, LocalTime to,
          const std::function<bool(LocalTime)>& visit) {
  Walker(rule, dtstart).run(from, to, visit);
}

}  // namespace pendrel
