// Zone offsets past the tzdata's last transition, and local times in gaps and overlaps.

#include "helpers/pendrel/zones.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace pendrel {
namespace {

using date::sys_seconds;
using std::chrono::seconds;

// The C library reads the rule at the end of each TZif file: Pendrel must agree with it in
// every year, not only those the file lists transitions for.
TEST(Zones, OffsetsAgreeWithTheCLibraryPast2037) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "America/Santiago",
                           "Pacific/Chatham", "Asia/Kolkata", "Africa/Casablanca", "UTC"}) {
    const auto* zone = zone_named(name);
    ASSERT_NE(zone, nullptr) << name;
    ::setenv("TZ", name, 1);
    ::tzset();
    int checked = 0;
    for (std::int64_t t = 1'900'000'000; t < 4'000'000'000; t += 3 * 86400 + 3607) {
      const std::time_t when = static_cast<std::time_t>(t);
      std::tm local{};
      ASSERT_NE(::localtime_r(&when, &local), nullptr);
      ASSERT_EQ(utc_offset(*zone, sys_seconds(seconds(t))).count(), local.tm_gmtoff) << name << " at " << t;
      ++checked;
    }
    EXPECT_GT(checked, 7000);
  }
  ::unsetenv("TZ");
}

TEST(Zones, LocalTimesInGapsAndOverlaps) {
  using namespace date::literals;
  const auto* berlin = zone_named("Europe/Berlin");
  const auto* santiago = zone_named("America/Santiago");
  const auto at = [](date::year_month_day d, int h, int m) {
    return sys_seconds(date::sys_days(d)) + std::chrono::hours(h) + std::chrono::minutes(m);
  };
  const auto local = [](date::year_month_day d, int h, int m) {
    return date::local_seconds(date::local_days(d)) + std::chrono::hours(h) + std::chrono::minutes(m);
  };
  const struct {
    const date::time_zone* zone;
    date::local_seconds local;
    sys_seconds instant;
    bool exists;  // false: in a gap, so the instant shows another local time
  } cases[] = {
      {berlin, local(2025_y / 3 / 30, 2, 30), at(2025_y / 3 / 30, 1, 30), false},  // the offset before the gap
      {berlin, local(2025_y / 10 / 26, 2, 30), at(2025_y / 10 / 26, 0, 30), true},  // twice: the first
      {berlin, local(2045_y / 3 / 26, 2, 30), at(2045_y / 3 / 26, 1, 30), false},  // past the listed years
      {berlin, local(2045_y / 10 / 29, 2, 30), at(2045_y / 10 / 29, 0, 30), true},
      {berlin, local(2045_y / 7 / 1, 9, 0), at(2045_y / 7 / 1, 7, 0), true},
      {santiago, local(2045_y / 9 / 3, 0, 30), at(2045_y / 9 / 3, 4, 30), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_instant(*c.zone, c.local), c.instant) << c.zone->name() << " " << c.local;
    if (c.exists) {
      EXPECT_EQ(to_local(*c.zone, c.instant), c.local) << c.zone->name() << " " << c.local;
    }
  }
  // Santiago skips midnight on the first Sunday of September: that day begins at one.
  EXPECT_EQ(day_start(*santiago, date::local_days(2045_y / 9 / 3)), at(2045_y / 9 / 3, 4, 0));
  EXPECT_EQ(day_start(*santiago, date::local_days(2045_y / 9 / 4)), at(2045_y / 9 / 4, 3, 0));
  EXPECT_EQ(day_start(*berlin, date::local_days(2045_y / 7 / 1)), at(2045_y / 6 / 30, 22, 0));
}

}  // namespace
}  // namespace pendrel
