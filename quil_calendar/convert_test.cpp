// Records, edit checks and the provider conversions: pure functions, as tables.

#include "quil_calendar/convert.h"

#include <gtest/gtest.h>

namespace quil_calendar {
namespace {

using core::Json;

// The failure's text, "" on success.
template <class R>
std::string error_of(const R& result) {
  return result ? std::string() : result.error();
}

// Values are given by position, so they must follow the field order of CalendarSource.
CalendarSource source(std::string provider, bool writable = true) {
  return {std::move(provider), "ada@example.com", "cal-1", "Work", "#123456", writable};
}

// A valid timed edit that the cases below start from. It must pass as it stands, or the rows would
// fail for a reason other than the one they change.
EventEdit edit(std::string provider = "google") {
  return {std::nullopt, source(std::move(provider)), "Lunch", "2025-03-01T10:00:00+02:00",
          "2025-03-01T11:00:00+02:00", false, "Europe/Paris", ""};
}

TEST(ValidateEdit, ChecksInOrder) {
  // Gives each row its own fresh edit with the change applied, so rows cannot affect each other.
  auto with = [](auto change) {
    EventEdit e = edit();
    change(e);
    return e;
  };
  // "é" takes two bytes in UTF-8, so this title is 1000 characters in 2000 bytes. A limit counted
  // in bytes would wrongly refuse it.
  const std::string title_1000 = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "é";
    return s;
  }();
  // Rows with two faults fix the order of the checks: read-only wins over an empty title, and a
  // bad start day wins over a bad end. The title ending in a no-break space counts as blank. An
  // empty zone passes for an all-day edit but not for a timed one. In the last row the end is
  // 09:00Z, half a second after the start, which is enough.
  const struct {
    EventEdit edit;
    const char* error;  // nullptr: passes
  } cases[] = {
      {edit(), nullptr},
      {with([](EventEdit& e) { e.calendar.writable = false; e.title = ""; }), kReadOnly},
      {with([](EventEdit& e) { e.title = " \t\u00a0"; }), kBadTitle},
      {with([&](EventEdit& e) { e.title = title_1000; }), nullptr},
      {with([&](EventEdit& e) { e.title = title_1000 + "x"; }), kBadTitle},
      {with([](EventEdit& e) { e.allDay = true; e.start = "2025-03-01"; e.end = "2025-03-02"; e.timeZone = ""; }), nullptr},
      {with([](EventEdit& e) { e.allDay = true; e.start = "2025-03-01"; e.end = "2025-03-01"; }), kAllDayOrder},
      {with([](EventEdit& e) { e.allDay = true; e.start = "2025-3-01"; e.end = "bad"; }), kBadAllDayStart},
      {with([](EventEdit& e) { e.allDay = true; e.start = "2025-03-01"; e.end = "2025-03-02T00:00:00Z"; }), kBadAllDayEnd},
      {with([](EventEdit& e) { e.start = "2025-03-01T10:00:00"; }), kBadStart},
      {with([](EventEdit& e) { e.end = "2025-03-01"; }), kBadEnd},
      {with([](EventEdit& e) { e.end = "2025-03-01T08:00:00Z"; }), kTimeOrder},  // the same instant
      {with([](EventEdit& e) { e.timeZone = "  "; }), kNoZone},
      {with([](EventEdit& e) { e.calendar.provider = "Google"; }), kUnknownProvider},
      {with([](EventEdit& e) { e.calendar.provider = "mac"; e.start = "2025-03-01T08:59:59.5Z"; }), nullptr},
  };
  for (const auto& c : cases) {
    const auto result = validate_edit(c.edit);
    if (c.error) EXPECT_EQ(error_of(result), c.error) << c.edit.title.substr(0, 20) << " " << c.edit.start;
    else EXPECT_TRUE(result) << result.error() << " " << c.edit.start;
  }
}

// Reads sources and edits in both accepted shapes, an object by key or an array by position, and
// checks the exact error texts and the order of the written keys.
TEST(Records, ReadObjectsAndArraysAndWriteInOrder) {
  const Json src = {{"provider", "mac"}, {"account", "A"}, {"id", "x"}, {"name", "N"}, {"color", ""},
                    {"writable", true}, {"extra", 1}};
  ASSERT_TRUE(read_source(src));
  EXPECT_EQ(*read_source(src), (CalendarSource{"mac", "A", "x", "N", "", true}));
  // The array must hold all six values in field order. The object's unknown key "extra" is
  // ignored, so both shapes give equal records.
  EXPECT_EQ(*read_source(Json::array({"mac", "A", "x", "N", "", true})), *read_source(src));
  EXPECT_EQ(core::dump_compact(core::OrderedJson(*read_source(src))),
            R"({"provider":"mac","account":"A","id":"x","name":"N","color":"","writable":true})");

  // Values are not converted: "yes" is refused as a boolean. A short array is refused by its
  // length, without naming the field that is absent.
  const struct {
    Json value;
    std::string error;
  } refused[] = {
      {Json{{"provider", "mac"}}, "missing field `account`"},
      {[&] { Json j = src; j["writable"] = "yes"; return j; }(), "invalid type: string \"yes\", expected a boolean"},
      {Json::array({"mac"}), "invalid length 1, expected struct CalendarSource with 6 elements"},
      {Json("mac"), "invalid type: string \"mac\", expected struct CalendarSource"},
  };
  for (const auto& r : refused) EXPECT_EQ(error_of(read_source(r.value)), r.error) << r.value;

  // Has no "id" and one unknown key, "recurring". The first must read as nullopt and the second
  // must not appear when the edit is written back.
  Json e = {{"calendar", src}, {"title", "T"}, {"start", "s"}, {"end", "e"}, {"allDay", false},
            {"timeZone", "UTC"}, {"location", ""}, {"recurring", true}};
  ASSERT_TRUE(read_edit(e)) << read_edit(e).error();
  EXPECT_EQ(read_edit(e)->id, std::nullopt);
  EXPECT_EQ(core::dump_compact(edit_to_json(*read_edit(e))),
            R"({"id":null,"calendar":{"provider":"mac","account":"A","id":"x","name":"N","color":"","writable":true},)"
            R"("title":"T","start":"s","end":"e","allDay":false,"timeZone":"UTC","location":""})");
  // An explicit null means the same as a missing id: a new event.
  e["id"] = nullptr;
  EXPECT_EQ(read_edit(e)->id, std::nullopt);
  e["id"] = "ev";
  EXPECT_EQ(read_edit(e)->id, "ev");
  // In the array form the id comes first and cannot be left out, so a new event needs a null
  // there.
  EXPECT_EQ(read_edit(Json::array({nullptr, src, "T", "s", "e", true, "UTC", ""}))->allDay, true);
  e.erase("location");
  EXPECT_EQ(error_of(read_edit(e)), "missing field `location`");
  e["location"] = "";
  // A fault inside the nested calendar is reported with the same plain text as one in the edit
  // itself, with no path to it.
  e["calendar"].erase("color");
  EXPECT_EQ(error_of(read_edit(e)), "missing field `color`");
}

TEST(NormalEvent, BothProviders) {
  // The odd rows show what wrong types lead to. A numeric recurringEventId does not make an event
  // recurring, and a start that is plain text gives empty times. A Graph location that is not an
  // object gives "". The provider "outlook" is read as Graph: "yes" is not JSON true, so the event
  // is timed, and its missing times become "Z".
  const struct {
    const char* provider;
    const char* item;
    CalendarEvent expected;
  } cases[] = {
      {"google",
       R"({"id":"g1","summary":"Standup","start":{"dateTime":"2025-03-01T09:00:00+01:00","timeZone":"Europe/Paris"},
           "end":{"dateTime":"2025-03-01T09:15:00+01:00"},"location":"Room","recurringEventId":"s"})",
       {"g1", "cal-1", "google", "ada@example.com", "Standup", "2025-03-01T09:00:00+01:00", "2025-03-01T09:15:00+01:00",
        false, "Europe/Paris", "Room", true, true}},
      {"google", R"({"id":"g2","start":{"date":"2025-03-01"},"end":{"date":"2025-03-02"},"recurringEventId":5})",
       {"g2", "cal-1", "google", "ada@example.com", "", "2025-03-01", "2025-03-02", true, "", "", true, false}},
      {"google", R"({"summary":7,"start":"x"})",
       {"", "cal-1", "google", "ada@example.com", "", "", "", false, "", "", true, false}},
      {"microsoft",
       R"({"id":"m1","subject":"Review","start":{"dateTime":"2025-03-01T09:30:00.0000000","timeZone":"UTC"},
           "end":{"dateTime":"2025-03-01T10:00:00+01:00"},"originalStartTimeZone":"W. Europe Standard Time",
           "location":{"displayName":"Hall"},"type":"occurrence"})",
       {"m1", "cal-1", "microsoft", "ada@example.com", "Review", "2025-03-01T09:30:00.0000000Z",
        "2025-03-01T10:00:00+01:00", false, "W. Europe Standard Time", "Hall", true, true}},
      {"microsoft",
       R"({"id":"m2","isAllDay":true,"start":{"dateTime":"2025-03-01T00:00:00.0000000"},
           "end":{"dateTime":"2025-03-02T00:00:00.0000000"},"type":"singleInstance","location":"Hall"})",
       {"m2", "cal-1", "microsoft", "ada@example.com", "", "2025-03-01", "2025-03-02", true, "", "", true, false}},
      {"outlook", R"({"isAllDay":"yes","type":"seriesMaster"})",
       {"", "cal-1", "outlook", "ada@example.com", "", "Z", "Z", false, "", "", true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_event(Json::parse(c.item), source(c.provider)), c.expected) << c.item;
}

TEST(ProviderCalendar, BothProviders) {
  EXPECT_EQ(provider_calendar(Json::parse(R"({"id":"a","summary":"A","backgroundColor":"#9FC6E7","accessRole":"owner"})"),
                              "google", "ada@example.com"),
            (CalendarSource{"google", "ada@example.com", "a", "A", "#9FC6E7", true}));
  // Roles are compared exactly, so "Writer" with a capital does not give write access.
  for (const char* role : {"reader", "freeBusyReader", "Writer"})
    EXPECT_FALSE(provider_calendar(Json{{"accessRole", role}}, "google", "x").writable) << role;
  EXPECT_TRUE(provider_calendar(Json{{"accessRole", "writer"}}, "google", "x").writable);
  // The calendar's own color "lightBlue" is ignored in favor of the fixed one.
  EXPECT_EQ(provider_calendar(Json::parse(R"({"id":"b","name":"B","color":"lightBlue","canEdit":true})"), "microsoft",
                              "bob@contoso.com"),
            (CalendarSource{"microsoft", "bob@contoso.com", "b", "B", "#a66bff", true}));
  // A numeric id reads as an empty string, and the text "true" does not make the calendar
  // writable.
  EXPECT_EQ(provider_calendar(Json::parse(R"({"id":5,"canEdit":"true"})"), "microsoft", "x"),
            (CalendarSource{"microsoft", "x", "", "", "#a66bff", false}));
}

TEST(GraphTime, UtcWithoutFractionOrDaysAtMidnight) {
  EXPECT_EQ(graph_time("2025-03-01T09:00:00+01:00", false).value(), "2025-03-01T08:00:00");
  // 23:30 at -01:00 is 00:30 UTC on the next day, so the date has to change with the hour. The
  // .999 is cut off; rounding would give 00:30:01.
  EXPECT_EQ(graph_time("2025-03-01T23:30:00.999-01:00", false).value(), "2025-03-02T00:30:00");
  EXPECT_EQ(graph_time("2025-03-01", true).value(), "2025-03-01T00:00:00");
  // Without an offset the text names no single instant, so it is refused and not taken as UTC.
  EXPECT_EQ(error_of(graph_time("2025-03-01T09:00:00", false)), kInvalidEventTime);
}

}  // namespace
}  // namespace quil_calendar
