// Event ids and the cap on an answer.

#include "helpers/pendrel/item.h"

#include <gtest/gtest.h>

namespace pendrel {
namespace {

TEST(Item, EventIdsReadBackExactly) {
  for (const EventId& id : {EventId{"src/cal", "plain-uid", ""}, EventId{"src/cal", "a/b%c", "20250317T080000Z"},
                            EventId{"src/cal", "Ünïcode@example.com", "20250317"},
                            EventId{"s r c/c:a l", "tab\there\x7f", "20250317T090000"},
                            EventId{"src/cal", "\xff\xfe not UTF-8 \xc3\xa9", ""}}) {
    const std::string text = event_id(id);
    const auto back = parse_event_id(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->calendar, id.calendar);
    EXPECT_EQ(back->uid, id.uid);
    EXPECT_EQ(back->recurrence, id.recurrence);
  }
  EXPECT_EQ(event_id({"src/cal", "a/b%c", ""}), "src/cal/a%2Fb%25c");
  EXPECT_EQ(event_id({"src/cal", "x\xff", ""}), "src/cal/x%FF");
  for (const char* bad : {"", "uid", "src/uid", "src//uid", "/cal/uid", "src/cal/", "src/cal/uid/", "src/cal/uid/r/x",
                          "src/cal/a%2fb", "src/cal/a%2", "src/cal/a%zz", "src/cal/%41"})
    EXPECT_FALSE(parse_event_id(bad)) << bad;
}

// Items whose values do not match their series' kind, as other writers make them: each event
// read names itself again, so a save finds it.
TEST(Item, EveryEventReadIsFoundByItsId) {
  const auto item = [](std::string_view properties) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:u\r\n" + std::string(properties) +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string items[] = {
      // an all-day series with times in its RDATE and EXDATE
      item("DTSTART;VALUE=DATE:20250301\r\nRDATE:20250304T090000\r\nRDATE:20250305T090000\r\n"
           "EXDATE:20250305T100000\r\n"),
      // a timed series with a day in its RDATE, and another zone's RDATE in Berlin's repeated hour
      item("DTSTART:20250301T090000\r\nRDATE;VALUE=DATE:20250304\r\nRDATE;TZID=Europe/Berlin:20251026T023000\r\n"),
      // an override whose RECURRENCE-ID is past what a time point holds stands alone
      item("DTSTART:20250304T090000Z\r\nRECURRENCE-ID:40500606T090800Z\r\n"),
  };
  const Calendar calendar{"s/c", "C", "S", {}, true};
  const Range range{*core::parse_rfc3339("2025-03-01T00:00:00Z"), *core::parse_rfc3339("2025-11-01T00:00:00Z")};
  for (const auto& text : items) {
    const auto events = read_item(text, calendar, range, "Europe/Paris");
    EXPECT_FALSE(events.empty()) << text;
    for (const auto& e : events) {
      const auto id = parse_event_id(e.id);
      ASSERT_TRUE(id) << e.id;
      const auto found = find_event(text, calendar, *id, "Europe/Paris");
      ASSERT_TRUE(found) << e.id << "\n" << text;
      EXPECT_EQ(found->start, e.start) << e.id;
    }
  }
}

TEST(Item, AnAnswerKeepsTheEarliestEvents) {
  Collector out(3);
  const int starts[] = {9, 4, 7, 1, 8, 4, 2, 6};
  std::string name = "a";
  for (int minute : starts) {
    const core::TimePoint at{std::chrono::minutes(minute)};
    if (out.wants(at)) out.add(Event{.id = name, .start = at, .end = at});
    ++name[0];
  }
  std::vector<std::string> kept;
  for (const auto& e : out.take()) kept.push_back(e.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"d", "g", "b"})) << "by start; equal starts in the order they came";
}

}  // namespace
}  // namespace pendrel
