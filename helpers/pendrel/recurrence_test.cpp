// Recurrence rules on wall-clock time.

#include "helpers/pendrel/recurrence.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pendrel {
namespace {

using std::chrono::seconds;

// Fields are cut out by position, so the "T" at index 8 is skipped and never checked. Anything
// that doesn't begin with a number where digits belong makes std::stoi throw, which fails the
// running test.
LocalTime local(std::string_view text) {
  // "yyyymmddThhmmss" or "yyyymmdd"
  const auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(text.substr(at, n))); };
  // The typed year in front fixes the year/month/day order, so month and day can stay plain ints.
  const date::local_days day{date::year(num(0, 4)) / num(4, 2) / num(6, 2)};
  if (text.size() == 8) return LocalTime(day);
  return LocalTime(day) + std::chrono::hours(num(9, 2)) + std::chrono::minutes(num(11, 2)) + seconds(num(13, 2));
}

// Inverse of local() for its 15-character form. Instances are compared and printed as these
// strings, so a mismatch reads as dates.
std::string text(LocalTime t) {
  // Rounding down, not toward zero, keeps the time of day between 00:00:00 and 23:59:59 even for
  // times before 1970, where the count of seconds is negative.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss clock(t - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

// DTSTART and the next instances, up to `n` in all, as RFC 5545's examples list them.
std::vector<std::string> first(std::string_view rule_text, std::string_view dtstart, std::size_t n) {
  const auto rule = parse_rule(rule_text, false);
  // EXPECT, because ASSERT can't be used in a function that returns a value. The early return
  // below then keeps the empty optional from being dereferenced.
  EXPECT_TRUE(rule) << rule_text;
  // The walk never visits DTSTART, so it is put in by hand and takes one of the `n` places.
  std::vector<std::string> out{std::string(dtstart)};
  if (!rule) return out;
  const LocalTime start = local(dtstart);
  // Forty years bounds the rules without COUNT. date::years is an average year of 365.2425 days,
  // so the end isn't the same clock time as the start.
  walk(*rule, start, start, start + date::years(40), [&](LocalTime t) {
    out.push_back(text(t));
    // Checked after the push: with n = 10 the ninth visit fills the list and ends the walk. A
    // COUNT that runs out sooner leaves the list shorter than `n`.
    return out.size() < n;
  });
  return out;
}

// Days at 09:00 written "yymmdd": 50 and later in the 1900s, the rest in the 2000s.
std::vector<std::string> at_nine(std::initializer_list<const char*> days) {
  std::vector<std::string> out;
  // Only the first digit picks the century: "970902" gives "19970902T090000" and "000610" gives
  // "20000610T090000".
  for (const char* d : days) out.push_back(std::string(d[0] >= '5' ? "19" : "20") + d + "T090000");
  return out;
}

TEST(Recurrence, TheExamplesOfTheStandard) {
  // Two rows differ only in WKST and show why it matters with INTERVAL=2. From Tuesday 5 August
  // 1997, a Monday week runs 4 to 10 August, so Sunday the 10th belongs to it and the next week
  // used holds the 19th and 24th. A Sunday week runs 3 to 9 August; its Sunday lies before
  // DTSTART, and the next week used gives the 17th and 19th.
  const struct {
    const char* rule;
    const char* dtstart;
    // Begins with DTSTART. Its size is also the `n` given to first(), which is what cuts off the
    // rules that have no COUNT.
    std::vector<std::string> expected;
  } cases[] = {
      {"FREQ=DAILY;COUNT=10", "19970902T090000",
       at_nine({"970902", "970903", "970904", "970905", "970906", "970907", "970908", "970909", "970910", "970911"})},
      {"FREQ=DAILY;INTERVAL=10;COUNT=5", "19970902T090000", at_nine({"970902", "970912", "970922", "971002", "971012"})},
      {"FREQ=WEEKLY;COUNT=10", "19970902T090000",
       at_nine({"970902", "970909", "970916", "970923", "970930", "971007", "971014", "971021", "971028", "971104"})},
      {"FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=MO,WE,FR", "19970901T090000",
       at_nine({"970901", "970903", "970905", "970915", "970917", "970919", "970929", "971001", "971003", "971013"})},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH", "19970902T090000",
       at_nine({"970902", "970904", "970916", "970918", "970930", "971002", "971014", "971016"})},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO", "19970805T090000",
       at_nine({"970805", "970810", "970819", "970824"})},
      {"FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU", "19970805T090000",
       at_nine({"970805", "970817", "970819", "970831"})},
      {"FREQ=MONTHLY;COUNT=10;BYDAY=1FR", "19970905T090000",
       at_nine({"970905", "971003", "971107", "971205", "980102", "980206", "980306", "980403", "980501", "980605"})},
      {"FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU", "19970907T090000",
       at_nine({"970907", "970928", "971102", "971130", "980104", "980125", "980301", "980329", "980503", "980531"})},
      {"FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", "19970922T090000",
       at_nine({"970922", "971020", "971117", "971222", "980119", "980216"})},
      {"FREQ=MONTHLY;BYMONTHDAY=-3", "19970928T090000",
       at_nine({"970928", "971029", "971128", "971229", "980129", "980226"})},
      {"FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1", "19970930T090000",
       at_nine({"970930", "971001", "971031", "971101", "971130", "971201", "971231", "980101", "980131", "980201"})},
      {"FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15", "19970910T090000",
       at_nine({"970910", "970911", "970912", "970913", "970914", "970915", "990310", "990311", "990312", "990313"})},
      {"FREQ=MONTHLY;INTERVAL=2;BYDAY=TU", "19970902T090000",
       at_nine({"970902", "970909", "970916", "970923", "970930", "971104", "971111"})},
      {"FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5", "20070115T090000",
       at_nine({"070115", "070130", "070215", "070315", "070330"})},  // no 30 February
      {"FREQ=YEARLY;COUNT=10;BYMONTH=6,7", "19970610T090000",
       at_nine({"970610", "970710", "980610", "980710", "990610", "990710", "000610", "000710", "010610", "010710"})},
      {"FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3", "19970310T090000",
       at_nine({"970310", "990110", "990210", "990310", "010110", "010210", "010310", "030110", "030210", "030310"})},
      {"FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200", "19970101T090000",
       at_nine({"970101", "970410", "970719", "000101", "000409", "000718", "030101", "030410", "030719", "060101"})},
      {"FREQ=YEARLY;BYDAY=20MO", "19970519T090000", at_nine({"970519", "980518", "990517"})},
      {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "19970512T090000", at_nine({"970512", "980511", "990517"})},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=TH", "19970313T090000",
       at_nine({"970313", "970320", "970327", "980305", "980312", "980319", "980326", "990304"})},
      {"FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8", "19970605T090000",
       at_nine({"970605", "970612", "970619", "970626", "970703", "970710"})},
      // DTSTART is an instance even where the rule does not match it.
      {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "19970902T090000",
       at_nine({"970902", "980213", "980313", "981113", "990813", "001013"})},
      {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13;COUNT=3", "19970902T090000", at_nine({"970902", "980213", "980313"})},
      {"FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13", "19970913T090000",
       at_nine({"970913", "971011", "971108", "971213", "980110", "980207", "980307", "980411", "980509", "980613"})},
      {"FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8", "19961105T090000",
       at_nine({"961105", "001107", "041102"})},
      {"FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3", "19970904T090000", at_nine({"970904", "971007", "971106"})},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2", "19970929T090000",
       at_nine({"970929", "971030", "971127", "971230", "980129", "980226", "980330"})},
      {"FREQ=HOURLY;INTERVAL=3", "19970902T090000",
       {"19970902T090000", "19970902T120000", "19970902T150000", "19970902T180000"}},
      {"FREQ=MINUTELY;INTERVAL=15;COUNT=6", "19970902T090000",
       {"19970902T090000", "19970902T091500", "19970902T093000", "19970902T094500", "19970902T100000",
        "19970902T101500"}},
      {"FREQ=MINUTELY;INTERVAL=90;COUNT=4", "19970902T090000",
       {"19970902T090000", "19970902T103000", "19970902T120000", "19970902T133000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(first(c.rule, c.dtstart, c.expected.size()), c.expected) << c.rule;

  // Every 20 minutes from 9:00 to 16:40, written two ways.
  std::vector<std::string> day;
  for (int h = 9; h <= 16; ++h)
    for (int m = 0; m < 60; m += 20) day.push_back(fmt::format("19970902T{:02}{:02}00", h, m));
  // Eight hours of three make 24 entries; this 25th shows that nothing comes after 16:40 until the
  // next morning.
  day.push_back("19970903T090000");
  // Here the parts expand: each day yields every BYHOUR paired with every BYMINUTE.
  EXPECT_EQ(first("FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40", "19970902T090000", day.size()), day);
  // Here BYHOUR filters instead. The 20-minute steps go on through the night unlisted, and 72 of
  // them make a day, so they land on 09:00 again.
  EXPECT_EQ(first("FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16", "19970902T090000", day.size()), day);
}

TEST(Recurrence, RulesThatCannotBeWalked) {
  for (const char* bad : {"", "FREQ=FORTNIGHTLY", "COUNT=3"}) EXPECT_FALSE(parse_rule(bad, false)) << bad;
  EXPECT_FALSE(parse_rule("FREQ=HOURLY", true)) << "below a day for an all-day series";
  // An all-day series ignores BYHOUR, so its presence is no reason to refuse the rule.
  EXPECT_TRUE(parse_rule("FREQ=DAILY;BYHOUR=9", true));
}

// A rule that never matches ends at `to` without visiting anything, whatever its frequency;
// libical's own iterator looks for a match up to the year 2582, a second at a time.
TEST(Recurrence, ARuleThatNeverMatchesEndsAtTheWalksEnd) {
  // The minutely rule fails by parity: steps of 2 from minute 0 reach only even minutes, and 60 is
  // even, so minute 1 never comes. The other three name days that don't exist. In the last,
  // DTSTART uses one of the COUNT and the other four are never found, so only `to` can end it.
  for (const char* never : {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=MINUTELY;INTERVAL=2;BYMINUTE=1",
                            "FREQ=DAILY;BYMONTH=4;BYMONTHDAY=31", "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5"}) {
    const auto rule = parse_rule(never, false);
    // These rules are well formed; that they match nothing shows only in the walk.
    ASSERT_TRUE(rule) << never;
    const LocalTime start = local("20250101T000000");
    int visits = 0;
    // The callback counts and always asks for more. Two hundred years is about 6.3 billion
    // seconds, so the secondly rule finishes in reasonable time only if days that can't match are
    // passed over whole.
    walk(*rule, start, start, start + date::years(200), [&](LocalTime) { return ++visits > 0; });
    EXPECT_EQ(visits, 0) << never;
  }
}

// Starting far from DTSTART gives exactly the instances a walk from DTSTART gives there:
// without COUNT by jumping to the period, with COUNT by counting the days before.
TEST(Recurrence, AWalkFromAnywhereMatchesAWalkFromTheStart) {
  // The order matters: the index also picks the span below, with 0 to 2 being the frequencies
  // under a day.
  const char* frequencies[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  // The draw below takes an index under 15, the number of entries here, so change both together.
  // The empty part stands twice to make bare rules likelier. Each part has to parse with each
  // frequency, or the ASSERT after parsing stops the test.
  const char* parts[] = {"",
                         "",
                         ";BYDAY=MO,WE",
                         ";BYDAY=-1FR",
                         ";BYMONTHDAY=1,15,-1",
                         ";BYHOUR=3,9",
                         ";BYMINUTE=0,30",
                         ";BYMONTH=2,7",
                         ";BYSETPOS=-1;BYDAY=MO,TU,WE,TH,FR",
                         ";BYDAY=2TU",
                         ";BYYEARDAY=100,-1",
                         ";BYWEEKNO=10,-1;BYDAY=TH",
                         ";WKST=SU;BYDAY=SU,SA",
                         ";BYSECOND=7,8",
                         ";BYHOUR=9;BYMINUTE=0,15;BYSETPOS=2"};
  // A fixed seed, so a failure comes back on the next run. Adding or removing a draw changes the
  // cases after it.
  std::mt19937 random(41);
  for (int i = 0; i < 400; ++i) {
    const int f = static_cast<int>(random() % 7);
    const int interval = 1 + static_cast<int>(random() % 5);
    const bool counted = random() % 2 == 0;
    const std::string rule_text = fmt::format("FREQ={};INTERVAL={}{}{}", frequencies[f], interval, parts[random() % 15],
                                              counted ? ";COUNT=" + std::to_string(1 + random() % 3000) : "");
    const auto rule = parse_rule(rule_text, false);
    ASSERT_TRUE(rule) << rule_text;
    // Days stop at 28 so that the date exists in every month. The start often doesn't match the
    // rule, which also exercises counting DTSTART toward COUNT.
    const LocalTime start = local(fmt::format("2000{:02}{:02}T{:02}{:02}{:02}", 1 + random() % 12, 1 + random() % 28,
                                              random() % 24, random() % 60, random() % 60));
    // Shorter spans for the faster frequencies keep the lists small: three days of seconds are
    // 259,200 instances, and 90 days of minutes with two BYSECOND values come to the same.
    const seconds span = f == 0 ? seconds(3 * 86400) : f <= 2 ? seconds(90 * 86400) : seconds(6 * 366 * 86400);
    const LocalTime end = start + span;
    std::vector<LocalTime> all;
    walk(*rule, start, start, end, [&](LocalTime t) {
      all.push_back(t);
      // Above the 259,200 a span can hold, so it only stops a runaway walk. Reaching it would cut
      // `all` short and spoil the comparison.
      return all.size() < 400'000;
    });
    // Falls anywhere from `start` up to a second before `end`, so usually inside a period and
    // between instances. With a small COUNT it can lie past the last instance, and then both lists
    // must be empty.
    const LocalTime from = start + seconds(static_cast<std::int64_t>(random() % static_cast<unsigned>(span.count())));
    std::vector<LocalTime> expected, seen;
    for (LocalTime t : all)
      if (t >= from && t <= end) expected.push_back(t);
    // DTSTART stays `start`; only `from` moves. INTERVAL and COUNT are still reckoned from the
    // series' own beginning, which is what the jump has to preserve.
    walk(*rule, start, from, end, [&](LocalTime t) {
      seen.push_back(t);
      return true;
    });
    // Comparing whole vectors catches wrong order and repeats as well as missing instances. The
    // message holds the rule, start and `from` needed to replay the case alone.
    ASSERT_EQ(seen, expected) << rule_text << " from " << text(start) << ", walked from " << text(from);
  }
}

}  // namespace
}  // namespace pendrel
