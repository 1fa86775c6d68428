/*
 * Checks time formatting, parsing, conversion and the clocks against fixed instants and their
 * expected text. Tests that depend on local time use a fixture that changes the process-wide TZ
 * variable and restores it, so they must not run beside other threads that read the environment.
 * The remaining tests use UTC or explicit offsets and need no zone. Particular weight lies on
 * instants before 1970, on changes to and from summer time, and on the first and last instants
 * that 64-bit nanoseconds can hold.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The instant `unix` seconds plus `nanos` nanoseconds after the epoch.
TimePoint at(std::int64_t unix, std::int64_t nanos = 0) {
  // `nanos` may be negative or exceed a second, as it is simply added: at(0, -1) is the last
  // nanosecond of 1969. The sum must fit in 64-bit nanoseconds, since nothing here checks for
  // overflow.
  return TimePoint(seconds(unix) + nanoseconds(nanos));
}

// Instants checked with `date -u -d ... +%s`.
constexpr std::int64_t k2026Dec21 = 1797869959;        // 2026-12-21T16:19:19Z
// At this instant local clocks jump from 02:00 to 03:00, so one nanosecond earlier the local time
// is still 01:59:59.
constexpr std::int64_t kBerlinSpring = 1774746000;     // 2026-03-29T01:00:00Z, CET -> CEST
// Local clocks go back from 03:00 to 02:00 here, so the wall times from 02:00 up to 03:00 occur
// twice.
constexpr std::int64_t kBerlinAutumn = 1792890000;     // 2026-10-25T01:00:00Z, CEST -> CET
// This and the July instant share the same UTC hour, so a difference in local hour comes from
// summer time alone.
constexpr std::int64_t k2026Jan15Noon = 1768478400;    // 2026-01-15T12:00:00Z
constexpr std::int64_t k2026Jul15Noon = 1784116800;    // 2026-07-15T12:00:00Z
// A negative count, for the paths that must round down and not toward zero.
constexpr std::int64_t kMoonLanding = -14182940;       // 1969-07-20T20:17:40Z

// Sets TZ for one test and puts the previous value back afterwards.
class LocalTime : public testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from getenv may not outlive the next setenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so an unset variable is removed again
    // and not set to "".
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void use_zone(const char* zone) {
    // ASSERT_EQ returns only from this function, which is why it must return void; the calling
    // test carries on after a failure here.
    ASSERT_EQ(::setenv("TZ", zone, 1), 0);
    ::tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(LocalTime, LogStampInUtc) {
  use_zone("UTC");
  // 42'999'999 / 1'000'000 is 42 in whole numbers; rounding would print 043.
  EXPECT_EQ(log_stamp(at(k2026Dec21, 42'999'999)), "2026-12-21 16:19:19.042 +0000");
  EXPECT_EQ(log_stamp(at(0)), "1970-01-01 00:00:00.000 +0000");
  EXPECT_EQ(log_stamp(at(0, 999'999'999)), "1970-01-01 00:00:00.999 +0000");
  // The division in split gives 0 seconds and -1 nanosecond, which is moved to second -1 with
  // 999'999'999 nanoseconds, hence 23:59:59.999.
  EXPECT_EQ(log_stamp(at(0, -1)), "1969-12-31 23:59:59.999 +0000");
  EXPECT_EQ(log_stamp(at(0, -999'999)), "1969-12-31 23:59:59.999 +0000");
  EXPECT_EQ(log_stamp(at(0, -1'000'000)), "1969-12-31 23:59:59.999 +0000");
  // One nanosecond past a whole millisecond before the epoch: the nanoseconds become 998'999'999
  // and the stamp drops to .998.
  EXPECT_EQ(log_stamp(at(0, -1'000'001)), "1969-12-31 23:59:59.998 +0000");
}

TEST_F(LocalTime, LogStampInBerlin) {
  // Named zones need the system's time zone data; without it the expected offsets cannot come out.
  use_zone("Europe/Berlin");
  EXPECT_EQ(log_stamp(at(k2026Dec21, 42'000'000)), "2026-12-21 17:19:19.042 +0100");
  // Milliseconds are truncated, not rounded.
  EXPECT_EQ(log_stamp(at(k2026Dec21, 42'999'999)), "2026-12-21 17:19:19.042 +0100");
  EXPECT_EQ(log_stamp(at(kBerlinSpring, -1)), "2026-03-29 01:59:59.999 +0100");
  EXPECT_EQ(log_stamp(at(kBerlinSpring)), "2026-03-29 03:00:00.000 +0200");
  EXPECT_EQ(log_stamp(at(kBerlinAutumn, -1)), "2026-10-25 02:59:59.999 +0200");
  EXPECT_EQ(log_stamp(at(kBerlinAutumn)), "2026-10-25 02:00:00.000 +0100");
  EXPECT_EQ(log_stamp(at(kMoonLanding)), "1969-07-20 21:17:40.000 +0100");
}

TEST_F(LocalTime, LogStampInStJohns) {
  use_zone("America/St_Johns");
  // The offset is -210 minutes. format_offset takes the sign first and splits the magnitude, 210 /
  // 60 = 3 and 210 % 60 = 30, to give -0330.
  EXPECT_EQ(log_stamp(at(k2026Jan15Noon, 7'000'000)), "2026-01-15 08:30:00.007 -0330");
  EXPECT_EQ(log_stamp(at(k2026Jul15Noon)), "2026-07-15 09:30:00.000 -0230");
}

// The same instant is stamped under three zones in a row. local_tm remembers its last answer per
// thread, keyed by the second and the TZ value; with the second alone as key, the later stamps
// would repeat the UTC fields.
TEST_F(LocalTime, FollowsTzChanges) {
  use_zone("UTC");
  EXPECT_EQ(log_stamp(at(k2026Dec21)), "2026-12-21 16:19:19.000 +0000");
  use_zone("Europe/Berlin");
  EXPECT_EQ(log_stamp(at(k2026Dec21)), "2026-12-21 17:19:19.000 +0100");
  use_zone("America/St_Johns");
  EXPECT_EQ(log_stamp(at(k2026Dec21)), "2026-12-21 12:49:19.000 -0330");
}

TEST_F(LocalTime, Rfc3339LocalInUtc) {
  use_zone("UTC");
  EXPECT_EQ(rfc3339_local(at(k2026Dec21)), "2026-12-21T16:19:19+00:00");
  EXPECT_EQ(rfc3339_local(at(0, -1)), "1969-12-31T23:59:59.999999999+00:00");
}

TEST_F(LocalTime, Rfc3339LocalInBerlinAroundDst) {
  use_zone("Europe/Berlin");
  EXPECT_EQ(rfc3339_local(at(k2026Dec21)), "2026-12-21T17:19:19+01:00");
  EXPECT_EQ(rfc3339_local(at(kBerlinSpring, -1)), "2026-03-29T01:59:59.999999999+01:00");
  EXPECT_EQ(rfc3339_local(at(kBerlinSpring)), "2026-03-29T03:00:00+02:00");
  // The repeated hour in autumn: the same wall time, told apart by the offset.
  EXPECT_EQ(rfc3339_local(at(kBerlinAutumn - 1800)), "2026-10-25T02:30:00+02:00");
  // 1800 seconds after the change is 01:30 UTC plus one hour; 1800 seconds before it is 00:30 UTC
  // plus two hours. Both read 02:30.
  EXPECT_EQ(rfc3339_local(at(kBerlinAutumn + 1800)), "2026-10-25T02:30:00+01:00");
  EXPECT_EQ(rfc3339_local(at(kMoonLanding, 250'000'000)), "1969-07-20T21:17:40.250+01:00");
}

TEST_F(LocalTime, Rfc3339LocalInStJohns) {
  use_zone("America/St_Johns");
  EXPECT_EQ(rfc3339_local(at(k2026Jan15Noon)), "2026-01-15T08:30:00-03:30");
  // 500'000 ns is not a whole number of milliseconds but is 500 microseconds, so six digits are
  // written.
  EXPECT_EQ(rfc3339_local(at(k2026Jul15Noon, 500'000)), "2026-07-15T09:30:00.000500-02:30");
  EXPECT_EQ(rfc3339_local(at(kMoonLanding)), "1969-07-20T17:47:40-02:30");
}

// rfc3339_utc passes a zero offset on and never asks for local time, so TZ cannot affect it.
TEST_F(LocalTime, Rfc3339UtcIgnoresTz) {
  use_zone("America/St_Johns");
  EXPECT_EQ(rfc3339_utc(at(k2026Dec21)), "2026-12-21T16:19:19+00:00");
  use_zone("Europe/Berlin");
  EXPECT_EQ(rfc3339_utc(at(k2026Dec21)), "2026-12-21T16:19:19+00:00");
}

struct FractionCase {
  std::int64_t nanos;  // after 1970-01-01T00:00:01Z
  const char* expected;
};

TEST(Rfc3339, FractionIsShortestExactOf369Digits) {
  // The fraction is tried in milliseconds, then microseconds, then nanoseconds. 120'000'000 gives
  // .120 with its zero kept, 250'000 gives .000250, and 100 needs all nine digits.
  const FractionCase cases[] = {
      {0, "1970-01-01T00:00:01+00:00"},
      {500'000'000, "1970-01-01T00:00:01.500+00:00"},
      {120'000'000, "1970-01-01T00:00:01.120+00:00"},
      {10'000'000, "1970-01-01T00:00:01.010+00:00"},
      {1'000'000, "1970-01-01T00:00:01.001+00:00"},
      {250'000, "1970-01-01T00:00:01.000250+00:00"},
      {123'400'000, "1970-01-01T00:00:01.123400+00:00"},
      {100'000, "1970-01-01T00:00:01.000100+00:00"},
      {1'000, "1970-01-01T00:00:01.000001+00:00"},
      {1, "1970-01-01T00:00:01.000000001+00:00"},
      {100, "1970-01-01T00:00:01.000000100+00:00"},
      {123'456'789, "1970-01-01T00:00:01.123456789+00:00"},
      {999'999'999, "1970-01-01T00:00:01.999999999+00:00"},
  };
  for (const FractionCase& c : cases) {
    EXPECT_EQ(rfc3339_utc(at(1, c.nanos)), c.expected) << c.nanos;
  }
}

TEST(Rfc3339, BeforeTheEpochTakesTheFloor) {
  EXPECT_EQ(rfc3339_utc(at(0, -1)), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(rfc3339_utc(at(0, -1'000'000)), "1969-12-31T23:59:59.999+00:00");
  // -1.5 s splits into -1 s and -500'000'000 ns, then into -2 s and +500'000'000 ns, which reads
  // 58.500.
  EXPECT_EQ(rfc3339_utc(at(0, -1'500'000'000)), "1969-12-31T23:59:58.500+00:00");
  EXPECT_EQ(rfc3339_utc(at(-1)), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(rfc3339_utc(at(kMoonLanding)), "1969-07-20T20:17:40+00:00");
  // 200 years of 365 days leave out the 48 leap days between 1770 and 1970, so the date falls 48
  // days after 1 January 1770. The LL suffix keeps the product, over 6 billion, in 64 bits.
  EXPECT_EQ(rfc3339_utc(at(-86400LL * 365 * 200)), "1770-02-18T00:00:00+00:00");
}

TEST(Rfc3339, WithOffset) {
  const TimePoint t = at(1, 250'000);
  EXPECT_EQ(rfc3339_with_offset(t, 0min), "1970-01-01T00:00:01.000250+00:00");
  EXPECT_EQ(rfc3339_with_offset(t, -(3h + 30min)), "1969-12-31T20:30:01.000250-03:30");
  EXPECT_EQ(rfc3339_with_offset(t, 5h + 45min), "1970-01-01T05:45:01.000250+05:45");
  // The hour part of -30 minutes is 0 and has no sign, so the minus has to come from the whole
  // offset.
  EXPECT_EQ(rfc3339_with_offset(t, -30min), "1969-12-31T23:30:01.000250-00:30");
  EXPECT_EQ(rfc3339_with_offset(t, 14h), "1970-01-01T14:00:01.000250+14:00");
  EXPECT_EQ(rfc3339_with_offset(t, -12h), "1969-12-31T12:00:01.000250-12:00");
  EXPECT_EQ(rfc3339_with_offset(at(k2026Dec21), 1h), "2026-12-21T17:19:19+01:00");
  EXPECT_EQ(rfc3339_with_offset(at(k2026Dec21, 42'000'000), -(2h + 30min)),
            "2026-12-21T13:49:19.042-02:30");
  // New year's eve crossed by the offset.
  EXPECT_EQ(rfc3339_with_offset(at(1798761600), -1min), "2026-12-31T23:59:00-00:01");
}

TEST(Rfc3339, LeapDay) {
  // 2000 is a leap year although it is divisible by 100, because it is also divisible by 400.
  EXPECT_EQ(rfc3339_utc(at(951782400)), "2000-02-29T00:00:00+00:00");
  EXPECT_EQ(rfc3339_with_offset(at(951782400), -1h), "2000-02-28T23:00:00-01:00");
}

TEST(UnixTime, MillisFloor) {
  EXPECT_EQ(unix_millis(at(0)), 0);
  EXPECT_EQ(unix_millis(at(0, 1'999'999)), 1);
  // Truncating toward zero would give 0 here and put this instant in the same millisecond as the
  // epoch.
  EXPECT_EQ(unix_millis(at(0, -1)), -1);
  EXPECT_EQ(unix_millis(at(0, -1'000'000)), -1);
  EXPECT_EQ(unix_millis(at(0, -1'000'001)), -2);
  EXPECT_EQ(unix_millis(at(k2026Dec21, 42'999'999)), 1797869959042);
}

TEST(UnixTime, SecondsFloor) {
  EXPECT_EQ(unix_seconds(at(0)), 0);
  EXPECT_EQ(unix_seconds(at(1, 999'999'999)), 1);
  EXPECT_EQ(unix_seconds(at(0, -1)), -1);
  EXPECT_EQ(unix_seconds(at(-1)), -1);
  EXPECT_EQ(unix_seconds(at(-1, -1)), -2);
  EXPECT_EQ(unix_seconds(at(k2026Dec21, 999'999'999)), k2026Dec21);
}

TEST(ManualClockTest, SetAndAdvance) {
  ManualClock clock(at(k2026Dec21));
  // Reading through the base reference checks that now() is reached by virtual call, as code that
  // takes a Clock would do.
  const Clock& as_clock = clock;
  EXPECT_EQ(as_clock.now(), at(k2026Dec21));
  clock.advance(1500ms);
  EXPECT_EQ(as_clock.now(), at(k2026Dec21, 1'500'000'000));
  clock.advance(1ns);
  EXPECT_EQ(clock.now(), at(k2026Dec21, 1'500'000'001));
  clock.advance(-2s);
  // 1'500'000'001 - 2'000'000'000 = -499'999'999, so a negative step moves the clock back past its
  // start.
  EXPECT_EQ(clock.now(), at(k2026Dec21, -499'999'999));
  clock.advance(24h);
  EXPECT_EQ(clock.now(), at(k2026Dec21 + 86400, -499'999'999));
  clock.set(at(0));
  EXPECT_EQ(clock.now(), at(0));
  EXPECT_EQ(rfc3339_utc(clock.now()), "1970-01-01T00:00:00+00:00");
}

TEST(ManualClockTest, AdvanceFromManyThreads) {
  ManualClock clock(at(0));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The clock is captured by reference, so every thread must be joined before it goes out of
    // scope. now() is called between steps so that reads and writes compete for the mutex.
    threads.emplace_back([&clock] {
      for (int k = 0; k < 10'000; ++k) {
        clock.advance(1us);
        (void)clock.now();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads times 10'000 steps of 1'000 ns make 80'000'000 ns; a lost update would leave less.
  EXPECT_EQ(clock.now(), at(0, 80'000'000));
}

TEST(SystemClockTest, IsTheRealClock) {
  const Clock& clock = system_clock();
  // Repeated calls must return the same object, not a new clock each time.
  EXPECT_EQ(&clock, &system_clock());
  const auto before = std::chrono::system_clock::now();
  const TimePoint now = clock.now();
  const auto after = std::chrono::system_clock::now();
  // The reading is bracketed by two direct ones. The system clock is not monotonic, so setting it
  // back during the test would break this order.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_GT(unix_seconds(now), 1'700'000'000);
}

}  // namespace
}  // namespace core

namespace core {
namespace {

TEST(Rfc3339Parse, AcceptsZonesAndAnyFraction) {
  // `unix` is in UTC, so the offset is taken away from the written time: 11:00 at +02:00 is
  // 09:00Z, and 23:59:59 at +23:59 is 00:00:59Z on the same day. Of twelve fraction digits the
  // first nine count, because the scale has reached 0 after them.
  const struct {
    const char* text;
    std::int64_t unix;
    std::int64_t nanos;
  } cases[] = {
      {"2025-03-01T09:00:00Z", 1740819600, 0},
      {"2025-03-01T09:00:00.000Z", 1740819600, 0},
      {"2025-03-01t09:00:00z", 1740819600, 0},
      {"2025-03-01T11:00:00+02:00", 1740819600, 0},
      {"2025-03-01T05:30:00-03:30", 1740819600, 0},
      {"2025-03-01T00:00:00.5Z", 1740787200, 500'000'000},
      {"2025-03-01T00:00:00.123456789123Z", 1740787200, 123'456'789},
      {"2024-02-29T23:59:59+23:59", 1709251199 - (23 * 3600 + 59 * 60), 0},
      {"1969-07-20T20:17:40Z", -14182940, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // This must stop the test, since the next line dereferences the optional.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, TimePoint(std::chrono::seconds(c.unix) + std::chrono::nanoseconds(c.nanos))) << c.text;
  }
}

TEST(Rfc3339Parse, RefusesWhatIsNotAnInstant) {
  // Each text breaks one part of the grammar or a limit. "+025" fails because only digits are
  // taken, "+0200" is too short for the six characters of an offset, and "ZZ" leaves a character
  // after the zone.
  for (const char* text :
       {"", "2025-03-01", "2025-03-01T09:00:00", "2025-03-01T09:00Z", "2025-03-01 09:00:00Z", "2025-03-01T09:00:00.Z",
        "2025-03-01T09:00:00+0200", "2025-03-01T09:00:00+24:00", "2025-03-01T09:00:00+02:60", "2025-02-29T09:00:00Z",
        "2025-13-01T09:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T09:60:00Z", "2025-03-01T09:00:60Z",
        " 2025-03-01T09:00:00Z", "2025-03-01T09:00:00Z ", "2025-03-01T09:00:00ZZ", "+025-03-01T09:00:00Z",
        "2025-3-01T09:00:00Z", "2025-03-01T09:00:00+02:00:00"})
    EXPECT_FALSE(parse_rfc3339(text)) << text;
}

// A time point holds 64-bit nanoseconds: 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z. Outside instants are none, never wrapped ones.
TEST(TimeRange, TheFirstAndLastInstantsAndOneStepPastEach) {
  const TimePoint first = TimePoint::min(), last = TimePoint::max();
  // -9'223'372'037 seconds alone overflow as nanoseconds. The function counts from the next second
  // back, -9'223'372'036 s and -854'775'808 ns, which sums to exactly the smallest 64-bit value.
  EXPECT_EQ(time_from_seconds(-9'223'372'037, 145'224'192), first);
  EXPECT_EQ(time_from_seconds(-9'223'372'037, 145'224'191), std::nullopt);
  EXPECT_EQ(time_from_seconds(9'223'372'036, 854'775'807), last);
  EXPECT_EQ(time_from_seconds(9'223'372'036, 854'775'808), std::nullopt);
  EXPECT_EQ(time_from_seconds(0, -1), std::nullopt);
  EXPECT_EQ(time_from_seconds(0, 1'000'000'000), std::nullopt);
  EXPECT_EQ(time_from_seconds(std::numeric_limits<std::int64_t>::min()), std::nullopt);

  // -854 ms past the whole seconds becomes second -9'223'372'037 plus 146 ms, which still fits;
  // one millisecond earlier lies before the first instant.
  EXPECT_EQ(time_from_millis(-9'223'372'036'854), TimePoint(std::chrono::milliseconds(-9'223'372'036'854)));
  EXPECT_EQ(time_from_millis(-9'223'372'036'855), std::nullopt);
  EXPECT_EQ(time_from_millis(9'223'372'036'854), TimePoint(std::chrono::milliseconds(9'223'372'036'854)));
  EXPECT_EQ(time_from_millis(9'223'372'036'855), std::nullopt);
  EXPECT_EQ(time_from_millis(-1), TimePoint(std::chrono::milliseconds(-1)));

  // An absent `instant` means the text must be refused. The range applies after the offset is
  // removed: the first instant's wall time at +00:01 is a minute too early. Year 0000 is a real
  // calendar date here and fails only on the range.
  const struct {
    const char* text;
    std::optional<TimePoint> instant;
  } texts[] = {
      {"1677-09-21T00:12:43.145224192Z", first},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T01:12:43.145224192+01:00", first},
      {"1677-09-21T00:12:43.145224192+00:01", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", last},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-12T00:47:16.854775807+01:00", last},
      {"2262-04-11T23:47:16.854775807-00:01", std::nullopt},
      {"2500-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59+23:59", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : texts) EXPECT_EQ(parse_rfc3339(c.text), c.instant) << c.text;

  // Written out at the ends of the range, at any offset.
  EXPECT_EQ(rfc3339_utc(first), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(rfc3339_utc(last), "2262-04-11T23:47:16.854775807+00:00");
  // The shifted time lies past the last time point, so the shift has to be made in seconds; in
  // nanoseconds it would overflow.
  EXPECT_EQ(rfc3339_with_offset(last, minutes(60)), "2262-04-12T00:47:16.854775807+01:00");
  EXPECT_EQ(rfc3339_with_offset(first, minutes(-90)), "1677-09-20T22:42:43.145224192-01:30");
  // Rounding down gives a second whose own start is not a valid time point, though its number is
  // still returned.
  EXPECT_EQ(unix_seconds(first), -9'223'372'037);
}

TEST(DayParse, ExactlyYearMonthDay) {
  EXPECT_EQ(parse_day("2024-02-29"), std::chrono::year(2024) / 2 / 29);
  // The length of exactly 10 refuses the short and long forms. "2025-00-10" and "2025-03-32" have
  // the right shape and fail only the calendar check.
  for (const char* text : {"2025-02-29", "2025-3-01", "2025-03-1", "2025-03-01T00:00:00Z", " 2025-03-01", "2025/03/01",
                           "2025-00-10", "2025-03-32", ""})
    EXPECT_FALSE(parse_day(text)) << text;
}

}  // namespace
}  // namespace core
