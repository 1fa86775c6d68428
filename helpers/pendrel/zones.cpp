#include "helpers/pendrel/zones.h"

#include <unicode/ucal.h>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "core/files.h"

namespace pendrel {
namespace {

using date::days;
using date::sys_seconds;
using std::chrono::seconds;

// Where the date library finds the tzdata on Linux.
constexpr const char* kZoneFolder = "/usr/share/zoneinfo/";
constexpr std::size_t kMaxZoneFile = 1 << 20;

// A POSIX TZ rule, as a TZif file's footer gives it: a standard offset and, optionally, a
// daylight offset with the rules that start and end it.
struct PosixZone {
  struct When {
    char kind = 'M';  // 'M' month.week.weekday, 'J' day 1..365 without 29 February, 'D' day 0..365
    int month = 0, week = 0, weekday = 0, day = 0;
    seconds time{2 * 3600};  // local time of day, may be negative or past a day
  };
  seconds standard{0};  // east of UTC
  bool daylight = false;
  seconds summer{0};
  When start, end;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  // A zone's abbreviation: letters, or anything between < and >.
  bool name() {
    if (take('<')) {
      const auto close = text_.find('>', at_);
      if (close == std::string_view::npos || close - at_ < 3) return false;
      at_ = close + 1;
      return true;
    }
    const std::size_t from = at_;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    while (at_ < text_.size() && letter(text_[at_])) ++at_;
    return at_ - from >= 3;
  }

  std::optional<int> number() {
    const std::size_t from = at_;
    int value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - from < 4)
      value = value * 10 + (text_[at_++] - '0');
    if (at_ == from) return std::nullopt;
    return value;
  }

  // [+-]hh[:mm[:ss]]
  std::optional<seconds> time() {
    const bool negative = take('-');
    if (!negative) take('+');
    const auto hours = number();
    if (!hours || *hours > 167) return std::nullopt;
    int minutes = 0, secs = 0;
    if (take(':')) {
      const auto m = number();
      if (!m || *m > 59) return std::nullopt;
      minutes = *m;
      if (take(':')) {
        const auto s = number();
        if (!s || *s > 59) return std::nullopt;
        secs = *s;
      }
    }
    const seconds out{*hours * 3600 + minutes * 60 + secs};
    return negative ? -out : out;
  }

  std::optional<PosixZone::When> when() {
    PosixZone::When w;
    if (take('M')) {
      const auto m = number();
      if (!m || !take('.')) return std::nullopt;
      const auto n = number();
      if (!n || !take('.')) return std::nullopt;
      const auto d = number();
      if (!d || *m < 1 || *m > 12 || *n < 1 || *n > 5 || *d > 6) return std::nullopt;
      w.month = *m, w.week = *n, w.weekday = *d;
    } else {
      w.kind = take('J') ? 'J' : 'D';
      const auto d = number();
      if (!d || *d > 365 || (w.kind == 'J' && *d < 1)) return std::nullopt;
      w.day = *d;
    }
    if (take('/')) {
      const auto t = time();
      if (!t) return std::nullopt;
      w.time = *t;
    }
    return w;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<PosixZone> parse_posix(std::string_view text) {
  Reader r(text);
  PosixZone z;
  if (!r.name()) return std::nullopt;
  const auto west = r.time();
  if (!west) return std::nullopt;
  z.standard = -*west;
  if (r.done()) return z;
  if (!r.name()) return std::nullopt;
  z.summer = z.standard + std::chrono::hours(1);
  if (r.peek() != ',') {
    const auto summer_west = r.time();
    if (!summer_west) return std::nullopt;
    z.summer = -*summer_west;
  }
  // Without rules a daylight name says nothing we can use.
  if (!r.take(',')) return z;
  const auto start = r.when();
  if (!start || !r.take(',')) return std::nullopt;
  const auto end = r.when();
  if (!end || !r.done()) return std::nullopt;
  z.daylight = true;
  z.start = *start;
  z.end = *end;
  return z;
}

// The local time in year y that the rule names.
date::local_seconds local_when(const PosixZone::When& w, date::year y) {
  date::local_days day;
  if (w.kind == 'M') {
    const date::month m(static_cast<unsigned>(w.month));
    const date::weekday wd(static_cast<unsigned>(w.weekday));
    day = w.week == 5 ? date::local_days(y / m / wd[date::last])
                      : date::local_days(y / m / wd[static_cast<unsigned>(w.week)]);
  } else {
    int n = w.kind == 'J' ? w.day - 1 : w.day;
    if (w.kind == 'J' && y.is_leap() && w.day >= 60) ++n;
    day = date::local_days(y / date::January / 1) + days(n);
  }
  return date::local_seconds(day) + w.time;
}

seconds posix_offset(const PosixZone& z, sys_seconds t) {
  if (!z.daylight) return z.standard;
  const date::year y = date::year_month_day(date::floor<days>(t + z.standard)).year();
  // The start is written in standard time, the end in daylight time.
  const sys_seconds start((local_when(z.start, y) - z.standard).time_since_epoch());
  const sys_seconds end((local_when(z.end, y) - z.summer).time_since_epoch());
  const bool summer = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return summer ? z.summer : z.standard;
}

// The footer rule of the zone's TZif file; none when it has none or cannot be read.
const std::optional<PosixZone>& footer_of(const date::time_zone& zone) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<PosixZone>, std::less<>> known;
  std::lock_guard lock(mutex);
  const std::string name(zone.name());
  if (auto it = known.find(name); it != known.end()) return it->second;
  std::optional<PosixZone> rule;
  if (name.find("..") == std::string::npos) {
    if (auto bytes = core::read_file(std::string(kZoneFolder) + name, kMaxZoneFile)) {
      std::string_view text = *bytes;
      if (text.starts_with("TZif") && text.size() > 2 && text.back() == '\n') {
        text.remove_suffix(1);
        const auto feed = text.rfind('\n');
        if (feed != std::string_view::npos) rule = parse_posix(text.substr(feed + 1));
      }
    }
  }
  return known.emplace(name, rule).first->second;
}

}  // namespace

std::optional<std::string> windows_zone(std::string_view id) {
  // Windows zone ids are short ASCII names. ICU's lookup is slow, and an item names its
  // zone in every time.
  if (id.empty() || id.size() > 64) return std::nullopt;
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>, std::less<>> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(id); it != known.end()) return it->second;
  if (known.size() > 256) known.clear();
  auto& answer = known[std::string(id)];
  std::vector<UChar> wide;
  for (char c : id) {
    if (static_cast<unsigned char>(c) >= 0x80) return answer;
    wide.push_back(static_cast<UChar>(c));
  }
  std::array<UChar, 128> found{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucal_getTimeZoneIDForWindowsID(wide.data(), static_cast<int32_t>(wide.size()), nullptr,
                                                   found.data(), static_cast<int32_t>(found.size()), &status);
  if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(found.size())) return answer;
  std::string name;
  for (int32_t i = 0; i < n; ++i) name.push_back(static_cast<char>(found[static_cast<std::size_t>(i)]));
  if (const auto* zone = zone_named(name)) answer = std::string(zone->name());
  return answer;
}

sys_seconds first_instant(const Offsets& offsets, date::local_seconds t) {
  const sys_seconds as_utc(t.time_since_epoch());
  const seconds before = offsets(as_utc - days(1)), after = offsets(as_utc + days(1));
  const sys_seconds a = as_utc - before, b = as_utc - after;
  const bool a_holds = offsets(a) == before, b_holds = offsets(b) == after;
  if (a_holds && b_holds) return std::min(a, b);
  return b_holds && !a_holds ? b : a;  // a holds, or t is in a gap: the offset before it
}

sys_seconds day_begins(const Offsets& offsets, date::local_days d) {
  const date::local_seconds midnight(d);
  const sys_seconds as_utc(midnight.time_since_epoch());
  const seconds before = offsets(as_utc - days(1)), after = offsets(as_utc + days(1));
  const sys_seconds a = as_utc - before, b = as_utc - after;
  if (offsets(a) == before || offsets(b) == after) return first_instant(offsets, midnight);
  // Midnight is in a gap: the day begins where the new offset does, within (b, a].
  sys_seconds low = b, high = a;
  while (high - low > seconds(1)) {
    const sys_seconds mid = low + (high - low) / 2;
    (offsets(mid) == after ? high : low) = mid;
  }
  return high;
}

seconds utc_offset(const date::time_zone& zone, sys_seconds t) {
  const auto info = zone.get_info(t);
  // The last transition's period runs to the end of time; past it the footer's rule holds.
  if (info.end < date::sys_days(date::year(32000) / 1 / 1)) return info.offset;
  if (const auto& footer = footer_of(zone)) return posix_offset(*footer, t);
  return info.offset;
}

date::local_seconds to_local(const date::time_zone& zone, sys_seconds t) {
  return date::local_seconds((t + utc_offset(zone, t)).time_since_epoch());
}

sys_seconds to_instant(const date::time_zone& zone, date::local_seconds t) {
  return first_instant([&](sys_seconds s) { return utc_offset(zone, s); }, t);
}

sys_seconds day_start(const date::time_zone& zone, date::local_days d) {
  return day_begins([&](sys_seconds s) { return utc_offset(zone, s); }, d);
}

}  // namespace pendrel
