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
