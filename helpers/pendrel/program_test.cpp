// The real program over a vdir store in a private home, and khal reading the same store.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>

#include "core/json.h"
#include "core/process.h"
#include "helpers/pendrel/item.h"
#include "helpers/pendrel/pendrel.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace pendrel {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A Monday series at 09:00 in Berlin. 10 March is taken out by EXDATE, and the second VEVENT moves
// 17 March to 14:00 on the 18th. RECURRENCE-ID keeps the original start, which is how an override
// is tied to its occurrence.
constexpr const char* kWeekly = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VTIMEZONE
TZID:Europe/Berlin
BEGIN:STANDARD
DTSTART:19701025T030000
RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
END:STANDARD
BEGIN:DAYLIGHT
DTSTART:19700329T020000
RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
END:DAYLIGHT
END:VTIMEZONE
BEGIN:VEVENT
UID:weekly-1
DTSTAMP:20250101T000000Z
DTSTART;TZID=Europe/Berlin:20250106T090000
DTEND;TZID=Europe/Berlin:20250106T093000
SUMMARY:Standup
RRULE:FREQ=WEEKLY;BYDAY=MO
EXDATE;TZID=Europe/Berlin:20250310T090000
END:VEVENT
BEGIN:VEVENT
UID:weekly-1
DTSTAMP:20250101T000000Z
RECURRENCE-ID;TZID=Europe/Berlin:20250317T090000
DTSTART;TZID=Europe/Berlin:20250318T140000
DTEND;TZID=Europe/Berlin:20250318T150000
SUMMARY:Standup moved
END:VEVENT
END:VCALENDAR
)";

// One plain event in UTC, with bare line feeds, so a save can be checked for keeping a file's own
// line ends.
constexpr const char* kSingle = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VEVENT
UID:single-1
DTSTAMP:20250101T000000Z
DTSTART:20250305T120000Z
DTEND:20250305T130000Z
SUMMARY:Lunch
LOCATION:Canteen
END:VEVENT
END:VCALENDAR
)";

// One VEVENT, its properties given; the VCALENDAR around it.
std::string item(std::string_view properties, std::string_view before_event = "") {
  // The properties must bring their own UID and end in a line break, since END:VEVENT follows
  // directly. before_event takes whole components, such as a VTIMEZONE.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + std::string(before_event) +
         "BEGIN:VEVENT\r\nDTSTAMP:20250101T000000Z\r\n" + std::string(properties) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Each test gets a private home with a small store in it and runs the built program as a child
// process. What one request leaves for the next is therefore in the files, and tests check both
// the replies and the bytes on disk.
class Program : public testsupport::IsolatedTest {
 protected:
  Program() {
    root = env.home() / ".local/share/calendars";
    fs::create_directories(root / "personal/work");
    fs::create_directories(root / "personal/home");
    // This folder and the next must not be listed. The next one's name holds the byte 0xff, which
    // is not valid UTF-8 and so has no place in a JSON string.
    fs::create_directories(root / "personal/.hidden");
    fs::create_directories(root / "personal" / std::string("bad\xff"));
    // The outer folder's display name becomes the account, and the inner one's becomes the
    // calendar's name. One ends in a line feed and the other does not; neither reply may show it.
    testsupport::spill(root / "personal/displayname", "Personal\n");
    testsupport::spill(root / "personal/work/displayname", "Work");
    testsupport::spill(root / "personal/work/color", "#1BADF8\n");
    testsupport::spill(root / "personal/work/weekly.ics", kWeekly);
    testsupport::spill(root / "personal/work/single.ics", kSingle);
    // Cut short and with an unreadable date. It lies beside the good items, so each test that
    // lists this calendar also checks that one bad file does not spoil the rest.
    testsupport::spill(root / "personal/work/broken.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:2025x\n");
    testsupport::spill(root / "personal/work/notes.txt", "not an item");
  }

  // Runs the program once; every reply must come alone, without a line feed, exit 0 and
  // nothing on standard error.
  Json run(const Json& request, std::vector<std::pair<std::string, std::optional<std::string>>> env_changes = {}) {
    // A fixed zone keeps floating and all-day events independent of the machine's own setting.
    env_changes.emplace_back("TZ", "Europe/Paris");
    auto out = core::run_process({.program = PENDREL_BINARY,
                                  .stdin_data = core::dump_compact(request),
                                  .env_changes = std::move(env_changes),
                                  .timeout = std::chrono::seconds(60)});
    // Expectations, not assertions: a gtest assertion returns without a value, which a function
    // returning Json does not allow.
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->err, "");
    EXPECT_FALSE(out->out.ends_with('\n'));
    // The whole output must parse, so stray text before or after the reply fails here.
    auto reply = core::parse_strict(out->out);
    EXPECT_TRUE(reply) << out->out;
    return reply ? *reply : Json();
  }

  Json events(const std::string& calendar, const std::string& start, const std::string& end) {
    return run({{"action", "events"}, {"calendarId", calendar}, {"start", start}, {"end", end}});
  }

  // "start end title" of each event of the reply.
  static std::vector<std::string> listed(const Json& reply) {
    std::vector<std::string> out;
    // An error reply has no "events", so at() throws and the test fails instead of comparing an
    // empty list.
    for (const auto& e : reply.at("events"))
      out.push_back(e.at("start").get<std::string>() + " " + e.at("end").get<std::string>() + " " +
                    e.at("title").get<std::string>());
    return out;
  }

  // A calendar folder of its own holding the given items.
  std::string calendar(const std::string& name, const std::map<std::string, std::string>& items) {
    // The returned id is the path below the store's root, so "gap" becomes "personal/gap".
    fs::create_directories(root / "personal" / name);
    for (const auto& [file, text] : items) testsupport::spill(root / "personal" / name / file, text);
    return "personal/" + name;
  }

  // The edit object that saves the listed event with new values.
  static Json edit_of(const Json& event, Json changes) {
    // A save takes the whole edit, so the listed values are carried over and a test names just
    // what changes. Without the location, for one, the save would clear it.
    Json edit = {{"id", event.at("id")},       {"calendar", {{"id", event.at("calendarId")}}},
                 {"title", event.at("title")}, {"start", event.at("start")},
                 {"end", event.at("end")},     {"allDay", event.at("allDay")},
                 {"timeZone", event.at("timeZone")}, {"location", event.at("location")}};
    edit.update(changes);
    return edit;
  }

  // khal over the "home" calendar, in its own zone; gives its standard output.
  std::string khal(std::vector<std::string> args, const std::string& zone = "America/New_York") {
    const fs::path config = env.root() / "khal.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // khal reads it.
    std::ofstream(config) << "[calendars]\n[[home]]\npath = " << (root / "personal/home").string()
                          << "\ntype = calendar\n[sqlite]\npath = " << (env.root() / "khal.db").string()
                          << "\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                             "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
                             "local_timezone = "
                          << zone << "\ndefault_timezone = " << zone << "\n";
    // The config option belongs to khal itself and has to stand before the subcommand.
    args.insert(args.begin(), {"-c", config.string()});
    auto out = core::run_process({.program = "/usr/bin/khal", .args = args, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << out->err;
    return out->out;
  }

  // The one item file khal has written into "home" since the last call.
  fs::path khal_item() {
    std::vector<fs::path> items;
    for (const auto& entry : fs::directory_iterator(root / "personal/home"))
      if (entry.path().extension() == ".ics") items.push_back(entry.path());
    // Every .ics file in the folder counts, so this works while khal's item is the only one there.
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? fs::path() : items.front();
  }

  fs::path root;
};

TEST_F(Program, ListsCalendars) {
  // "home" has no display name or colour file, so it shows its folder name and an empty colour.
  // The colour of "work" comes back in lower case. The list is in the order of the ids.
  EXPECT_EQ(run({{"action", "calendars"}}),
            Json::parse(R"({"calendars":[
              {"account":"Personal","color":"","id":"personal/home","name":"home","provider":"mac","writable":true},
              {"account":"Personal","color":"#1badf8","id":"personal/work","name":"Work","provider":"mac","writable":true}],
              "permissionRequired":false})"));
}

TEST_F(Program, AccessFollowsTheStoreFolder) {
  // Access here means that the store folder exists. Without it, listing reports that permission is
  // needed and asking is refused.
  fs::remove_all(root);
  EXPECT_EQ(run({{"action", "calendars"}}), Json::parse(R"({"calendars":[],"permissionRequired":true})"));
  EXPECT_EQ(run({{"action", "permission"}}), Json({{"error", kNotGranted}}));
  EXPECT_FALSE(fs::exists(root)) << "the store is never created";
  testsupport::spill(root, "a file, not a folder");
  // The request also lacks a calendar and a range, but the access error comes first.
  EXPECT_EQ(run({{"action", "events"}}), Json({{"error", kNeedAccess}}));
  fs::remove(root);
  fs::create_directories(root);
  EXPECT_EQ(run({{"action", "permission"}}), Json({{"ok", true}}));
  // run encodes its argument as JSON, so the program receives a quoted string: valid JSON, but not
  // an object.
  EXPECT_EQ(run("not json"), Json({{"error", kInvalidRequest}}));
}

TEST_F(Program, SixtyTwoDaysOfASeriesWithAnExceptionAndAnOverride) {
  // From 1 March to 2 May are 31 + 30 + 1 = 62 days, with the change to summer time among them.
  const Json reply = events("personal/work", "2025-03-01T00:00:00.000Z", "2025-05-02T00:00:00.000Z");
  std::vector<std::string> seen;
  for (const auto& e : reply.at("events"))
    seen.push_back(e.at("start").get<std::string>() + " " + e.at("title").get<std::string>());
  // Nine in Berlin is 08:00Z up to 24 March and 07:00Z from 31 March. A series stepped in UTC
  // would stay at 08:00Z.
  const std::vector<std::string> expected = {
      "2025-03-03T08:00:00.000Z Standup",       "2025-03-05T12:00:00.000Z Lunch",
      // 10 March is an exception; 17 March moved to the 18th
      "2025-03-18T13:00:00.000Z Standup moved", "2025-03-24T08:00:00.000Z Standup",
      "2025-03-31T07:00:00.000Z Standup",  // summer time
      "2025-04-07T07:00:00.000Z Standup",       "2025-04-14T07:00:00.000Z Standup",
      "2025-04-21T07:00:00.000Z Standup",       "2025-04-28T07:00:00.000Z Standup"};
  EXPECT_EQ(seen, expected);
  const Json& first = reply.at("events").at(0);
  // An occurrence's id is the calendar, the UID and the occurrence's original start in UTC.
  EXPECT_EQ(first, Json::parse(R"({"account":"Personal","allDay":false,"calendarId":"personal/work",
    "end":"2025-03-03T08:30:00.000Z","id":"personal/work/weekly-1/20250303T080000Z","location":"","provider":"mac",
    "recurring":true,"start":"2025-03-03T08:00:00.000Z","timeZone":"Europe/Berlin","title":"Standup","writable":true})"));
  // It starts on the 18th, but its id keeps the 17th at 08:00Z, the start it had in the series. An
  // edit can so find it again wherever it has been moved.
  EXPECT_EQ(reply.at("events").at(2).at("id"), "personal/work/weekly-1/20250317T080000Z") << "the override's own id";
  // An event that does not recur has no start in its id.
  EXPECT_EQ(reply.at("events").at(1).at("id"), "personal/work/single-1");
  EXPECT_EQ(reply.at("events").at(1).at("location"), "Canteen");
  EXPECT_EQ(reply.at("events").at(1).at("recurring"), false);
  EXPECT_EQ(reply.at("events").at(1).at("timeZone"), "UTC");
}

// UNTIL is an instant, compared with each start in the series' own zone.
TEST_F(Program, UntilIsAnInstantInTheSeriesZone) {
  // In Vienna ten o'clock in summer is 08:00Z, so UNTIL equals the start on 3 July and that start
  // still counts. Comparing UNTIL's digits with the local clock, 08:00 against 10:00, would lose
  // it. In New York nine is 14:00Z, so an UNTIL of 13:59:59Z leaves out 27 January.
  const struct {
    const char* name;
    std::string text;
    const char* start;
    const char* end;
    std::vector<std::string> starts;
  } cases[] = {
      {"vienna",
       item("UID:v\r\nDTSTART;TZID=Europe/Vienna:20120612T100000\r\nDTEND;TZID=Europe/Vienna:20120612T110000\r\n"
            "RRULE:FREQ=WEEKLY;UNTIL=20120703T080000Z\r\nSUMMARY:v\r\n"),
       "2012-06-01T00:00:00Z", "2012-08-01T00:00:00Z",
       {"2012-06-12T08:00:00.000Z", "2012-06-19T08:00:00.000Z", "2012-06-26T08:00:00.000Z", "2012-07-03T08:00:00.000Z"}},
      {"berlin",  // UNTIL is the last start exactly
       item("UID:b\r\nDTSTART;TZID=Europe/Berlin:20250106T090000\r\nRRULE:FREQ=WEEKLY;UNTIL=20250127T080000Z\r\n"
            "SUMMARY:b\r\n"),
       "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z",
       {"2025-01-06T08:00:00.000Z", "2025-01-13T08:00:00.000Z", "2025-01-20T08:00:00.000Z", "2025-01-27T08:00:00.000Z"}},
      {"newyork",  // one second before a start
       item("UID:n\r\nDTSTART;TZID=America/New_York:20250106T090000\r\nRRULE:FREQ=WEEKLY;UNTIL=20250127T135959Z\r\n"
            "SUMMARY:n\r\n"),
       "2025-01-01T00:00:00Z", "2025-03-01T00:00:00Z",
       {"2025-01-06T14:00:00.000Z", "2025-01-13T14:00:00.000Z", "2025-01-20T14:00:00.000Z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> starts;
    // Each case has a calendar of its own, so no other series can add starts to its list.
    const Json reply = events(calendar(c.name, {{"s.ics", c.text}}), c.start, c.end);
    for (const auto& e : reply.at("events"))
      starts.push_back(e.at("start"));
    EXPECT_EQ(starts, c.starts) << c.name;
  }
}

// Berlin's clocks skip from 02:00 to 03:00 on 30 March 2025.
TEST_F(Program, TimesInTheSpringGapAndDaysOfADuration) {
  // A time that the clocks skip is read with the offset before the change: 02:30 at UTC+1 is
  // 01:30Z, and 02:45 is 01:45Z. The other two items both start at noon the day before, one
  // lasting a calendar day and the other 24 hours.
  const std::string id = calendar(
      "gap", {{"a.ics", item("UID:a\r\nDTSTART;TZID=Europe/Berlin:20250330T023000\r\n"
                             "DTEND;TZID=Europe/Berlin:20250330T040000\r\nSUMMARY:starts in the gap\r\n")},
              {"b.ics", item("UID:b\r\nDTSTART;TZID=Europe/Berlin:20250330T013000\r\n"
                             "DTEND;TZID=Europe/Berlin:20250330T024500\r\nSUMMARY:ends in the gap\r\n")},
              {"c.ics", item("UID:c\r\nDTSTART;TZID=Europe/Berlin:20250329T120000\r\nDURATION:P1D\r\n"
                             "SUMMARY:a calendar day\r\n")},
              {"d.ics", item("UID:d\r\nDTSTART;TZID=Europe/Berlin:20250329T120000\r\nDURATION:PT24H\r\n"
                             "SUMMARY:twenty-four hours\r\n")}});
  // P1D ends at noon on the next day's clock, 10:00Z, which is 23 hours later. PT24H is exact time
  // and ends at 11:00Z, one in the afternoon in Berlin.
  EXPECT_EQ(listed(events(id, "2025-03-29T00:00:00Z", "2025-03-31T00:00:00Z")),
            (std::vector<std::string>{"2025-03-29T11:00:00.000Z 2025-03-30T10:00:00.000Z a calendar day",
                                      "2025-03-29T11:00:00.000Z 2025-03-30T11:00:00.000Z twenty-four hours",
                                      "2025-03-30T00:30:00.000Z 2025-03-30T01:45:00.000Z ends in the gap",
                                      "2025-03-30T01:30:00.000Z 2025-03-30T02:00:00.000Z starts in the gap"}));
}

// khal's own daily series at 02:30 reads as khal lists it, the gap day included.
TEST_F(Program, ASeriesKhalMadeAgreesWithKhalAcrossTheGap) {
  // khal writes the item itself, so the test reads a series as a real client stores it, not as a
  // test author would.
  khal({"new", "-a", "home", "-r", "daily", "2025-03-28", "02:30", "03:00", "Early"}, "Europe/Berlin");
  // 02:30 is 01:30Z before the change, and on the gap day as well. From the 31st it is 00:30Z, so
  // the series returns to its own clock time and does not keep the shifted one.
  EXPECT_EQ(listed(events("personal/home", "2025-03-29T00:00:00Z", "2025-04-01T00:00:00Z")),
            (std::vector<std::string>{"2025-03-29T01:30:00.000Z 2025-03-29T02:00:00.000Z Early",
                                      "2025-03-30T01:30:00.000Z 2025-03-30T02:00:00.000Z Early",
                                      "2025-03-31T00:30:00.000Z 2025-03-31T01:00:00.000Z Early"}));
  // khal runs in UTC here, so its times can be compared directly with the program's.
  const std::string shown = khal({"list", "--format", "{start} {end} {title}", "2025-03-30", "2025-03-30"}, "UTC");
  EXPECT_NE(shown.find("2025-03-30 01:30 2025-03-30 02:00 Early"), std::string::npos) << shown;
}

// Occurrences far from a series' start cost a walk to the range, never a count of them.
TEST_F(Program, RangesFarFromTheStartOfASeries) {
  const std::string id = calendar(
      "far",
      {{"daily.ics", item("UID:daily\r\nDTSTART;TZID=Europe/Berlin:20050103T090000\r\n"
                          "DTEND;TZID=Europe/Berlin:20050103T100000\r\nRRULE:FREQ=DAILY\r\nSUMMARY:daily\r\n")},
       // every quarter of an hour, two million times: 20 years on are 700,000 in
       {"quarters.ics", item("UID:quarters\r\nDTSTART:20050103T000000Z\r\nRRULE:FREQ=DAILY;COUNT=2000000;"
                             "BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23;"
                             "BYMINUTE=0,15,30,45\r\nSUMMARY:quarters\r\n")},
       {"minutes.ics", item("UID:minutes\r\nDTSTART:20250101T000000Z\r\nRRULE:FREQ=MINUTELY;COUNT=1000000\r\n"
                            "SUMMARY:minutes\r\n")},
       {"hours.ics", item("UID:hours\r\nDTSTART:20050103T090000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=5\r\nSUMMARY:hours\r\n")}});
  // Groups the starts by title, so one request checks all four series.
  auto count = [&](const std::string& start, const std::string& end) {
    std::map<std::string, std::vector<std::string>> out;
    const Json reply = events(id, start, end);
    for (const auto& e : reply.at("events"))
      out[e.at("title").get<std::string>()].push_back(e.at("start").get<std::string>());
    return out;
  };
  auto day = count("2025-01-10T00:00:00Z", "2025-01-11T00:00:00Z");
  EXPECT_EQ(day["daily"], std::vector<std::string>{"2025-01-10T08:00:00.000Z"});
  // 24 hours times 4 quarters. The count of two million lasts about 57 years at that rate, so it
  // is still running in 2025.
  EXPECT_EQ(day["quarters"].size(), 96u);
  // A start for each minute of the day, 24 times 60.
  EXPECT_EQ(day["minutes"].size(), 1440u);
  // The five-hour step has to keep its phase over twenty years. From 2005-01-03T09:00Z to 01:00Z
  // on this day are 175,480 hours, exactly 35,096 steps; a walk begun afresh at midnight would
  // give other hours.
  EXPECT_EQ(day["hours"], (std::vector<std::string>{"2025-01-10T01:00:00.000Z", "2025-01-10T06:00:00.000Z",
                                                    "2025-01-10T11:00:00.000Z", "2025-01-10T16:00:00.000Z",
                                                    "2025-01-10T21:00:00.000Z"}));
  // This day lies 334 days, or 480,960 starts, into a series of a million, so the limit must not
  // have cut it off yet.
  EXPECT_EQ(count("2025-12-01T00:00:00Z", "2025-12-02T00:00:00Z")["minutes"].size(), 1440u);
  // The millionth minute is 2026-11-26T10:39Z.
  const auto last = count("2026-11-26T00:00:00Z", "2026-11-27T00:00:00Z")["minutes"];
  // The first start is number one, so the millionth comes 999,999 minutes later: 694 days and 639
  // minutes. Minutes 0 to 639 of that day make 640 starts.
  ASSERT_EQ(last.size(), 640u);
  EXPECT_EQ(last.back(), "2026-11-26T10:39:00.000Z");
  // Past 2037, where the tzdata lists no more transitions, summer time still holds.
  EXPECT_EQ(count("2045-07-10T00:00:00Z", "2045-07-11T00:00:00Z")["daily"],
            std::vector<std::string>{"2045-07-10T07:00:00.000Z"});
}

TEST_F(Program, AnAnswerHoldsTheEarliestEventsUpToTheCap) {
  // The late event lies inside the range asked for, but the minute series has filled the answer
  // long before 30 April.
  const std::string id = calendar(
      "tick", {{"tick.ics", item("UID:tick\r\nDTSTART:20200101T000000Z\r\nDTEND:20200101T000001Z\r\n"
                                 "RRULE:FREQ=MINUTELY\r\nSUMMARY:Tick\r\n")},
               {"late.ics", item("UID:late\r\nDTSTART:20250430T000000Z\r\nSUMMARY:Late\r\n")}});
  // The range holds 61 days, or 87,840 minutes, well over the cap, and the series began five years
  // earlier.
  const Json reply = events(id, "2025-03-01T00:00:00Z", "2025-05-01T00:00:00Z");
  ASSERT_EQ(reply.at("events").size(), kMaxEvents);
  EXPECT_EQ(reply.at("events").front().at("start"), "2025-03-01T00:00:00.000Z");
  // The 10,000th start is 9,999 minutes after the first: 6 days, 22 hours and 39 minutes.
  EXPECT_EQ(reply.at("events").back().at("start"), "2025-03-07T22:39:00.000Z");  // the 10,000th minute
}

// Windows zone names come from Outlook and Exchange; a zone that is no zone reads as local time.
TEST_F(Program, ZonesByOtherNames) {
  // The rules travel with the item under the Windows name. The reply is still expected to give the
  // IANA name, since a save accepts no other kind.
  constexpr const char* kPacific =
      "BEGIN:VTIMEZONE\r\nTZID:Pacific Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T020000\r\n"
      "TZOFFSETFROM:-0700\r\nTZOFFSETTO:-0800\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=1SU;BYMONTH=11\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:-0800\r\nTZOFFSETTO:-0700\r\n"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=2SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  // A name found in no table, so just the offsets can tell the zone. The comma is escaped in the
  // TZID property, while the item's parameter quotes it; both must be read as the same name.
  constexpr const char* kCustom =
      "BEGIN:VTIMEZONE\r\nTZID:(UTC+01:00) Amsterdam\\, Berlin\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  // Four ways to name a zone: a Windows name with rules, a Windows name without, an invented name
  // with rules, and an invented name with none.
  const std::string id = calendar(
      "zones",
      {{"pacific.ics", item("UID:pacific\r\nDTSTART;TZID=Pacific Standard Time:20250305T090000\r\n"
                            "DTEND;TZID=Pacific Standard Time:20250305T100000\r\nSUMMARY:Pacific\r\n",
                            kPacific)},
       {"tokyo.ics", item("UID:tokyo\r\nDTSTART;TZID=Tokyo Standard Time:20250305T090000\r\nSUMMARY:Tokyo\r\n")},
       {"custom.ics", item("UID:custom\r\nDTSTART;TZID=\"(UTC+01:00) Amsterdam, Berlin\":20250305T090000\r\n"
                           "SUMMARY:Custom\r\n",
                           kCustom)},
       {"mars.ics", item("UID:mars\r\nDTSTART;TZID=Mars/Olympus:20250305T090000\r\nSUMMARY:Mars\r\n")}});
  const Json reply = events(id, "2025-03-04T00:00:00Z", "2025-03-06T00:00:00Z");
  std::vector<std::string> seen;
  for (const auto& e : reply.at("events"))
    seen.push_back(e.at("title").get<std::string>() + " " + e.at("start").get<std::string>() + " " +
                   e.at("timeZone").get<std::string>());
  // All four start at nine on their own clock and are listed by instant. Etc names count the other
  // way round, so Etc/GMT-1 is one hour ahead of UTC, the offset in force on that date. Mars has
  // nothing to go by and takes the zone set in TZ.
  EXPECT_EQ(seen, (std::vector<std::string>{"Tokyo 2025-03-05T00:00:00.000Z Asia/Tokyo",
                                            "Custom 2025-03-05T08:00:00.000Z Etc/GMT-1",
                                            "Mars 2025-03-05T08:00:00.000Z Europe/Paris",
                                            "Pacific 2025-03-05T17:00:00.000Z America/Los_Angeles"}));

  // The zone reported is one a save accepts.
  const Json& pacific = reply.at("events").at(3);
  // The listed zone goes back in unchanged; a Windows name would be refused as an invalid zone
  // here.
  const Json saved = run({{"action", "save"}, {"edit", edit_of(pacific, {{"title", "Pacific, later"},
                                                                          {"start", "2025-03-05T18:00:00Z"},
                                                                          {"end", "2025-03-05T19:00:00Z"}})}});
  ASSERT_EQ(saved, Json({{"id", pacific.at("id")}, {"ok", true}}));
  // The range touches both the old hour, 17:00Z to 18:00Z, and the new one, so a single event
  // shows that the item was changed and not copied.
  const Json again = events(id, "2025-03-05T17:30:00Z", "2025-03-05T18:30:00Z");
  ASSERT_EQ(again.at("events").size(), 1u);
  EXPECT_EQ(again.at("events").at(0).at("title"), "Pacific, later");
  EXPECT_EQ(again.at("events").at(0).at("timeZone"), "America/Los_Angeles");
}

// An invitation copied into two calendars: one UID, two events.
TEST_F(Program, OneUidInTwoCalendarsIsTwoEvents) {
  // The same bytes as the item in "work", UID included, so the calendar in the id is what tells
  // the two apart.
  testsupport::spill(root / "personal/home/copy.ics", kSingle);
  const Json work = events("personal/work", "2025-03-05T00:00:00Z", "2025-03-06T00:00:00Z").at("events").at(0);
  const Json home = events("personal/home", "2025-03-05T00:00:00Z", "2025-03-06T00:00:00Z").at("events").at(0);
  EXPECT_EQ(work.at("id"), "personal/work/single-1");
  EXPECT_EQ(home.at("id"), "personal/home/single-1");
  EXPECT_EQ(run({{"action", "save"}, {"edit", edit_of(home, {{"title", "Lunch at home"}})}}),
            Json({{"id", "personal/home/single-1"}, {"ok", true}}));
  const std::string copy = testsupport::slurp(root / "personal/home/copy.ics");
  // The written line ends in a bare line feed, like the rest of this file, although new items use
  // CRLF.
  EXPECT_NE(copy.find("SUMMARY:Lunch at home\n"), std::string::npos) << copy;
  EXPECT_EQ(copy.find('\r'), std::string::npos) << "the file's own line ends";
  // A save that looked the event up by UID alone could have written here.
  EXPECT_EQ(testsupport::slurp(root / "personal/work/single.ics"), kSingle);
}

// "This event only": one occurrence becomes an override in the series' item; khal shows it.
TEST_F(Program, ASavedOccurrenceIsAnOverrideKhalShows) {
  khal({"new", "-a", "home", "-r", "weekly", "2025-03-03 09:00", "10:00", "Standup"}, "Europe/Berlin");
  const fs::path file = khal_item();
  const std::string before = testsupport::slurp(file);
  // A one-day range singles out the occurrence of 17 March; the series repeats weekly from the
  // 3rd.
  const Json reply = events("personal/home", "2025-03-17T00:00:00Z", "2025-03-18T00:00:00Z");
  ASSERT_EQ(reply.at("events").size(), 1u);
  const Json occurrence = reply.at("events").at(0);
  const Json moved = edit_of(occurrence, {{"title", "Standup moved"},
                                          {"start", "2025-03-18T14:00:00+01:00"},
                                          {"end", "2025-03-18T15:00:00+01:00"},
                                          {"location", "Room 1"}});
  // The id stays the same after the move, because it is made from the original start.
  ASSERT_EQ(run({{"action", "save"}, {"edit", moved}}), Json({{"id", occurrence.at("id")}, {"ok", true}}));

  // The series' bytes stay as khal wrote them; the override follows it.
  const std::string after = testsupport::slurp(file);
  // The position just after the line break of the series' END line. All before it and all after it
  // must reappear unchanged, which leaves the override in between.
  const auto end_of_series = before.find('\n', before.find("END:VEVENT")) + 1;
  EXPECT_EQ(after.substr(0, end_of_series), before.substr(0, end_of_series));
  EXPECT_TRUE(after.ends_with(before.substr(end_of_series)));
  // Names the occurrence it replaces, at nine on the 17th in the series' zone, and not the new
  // start on the 18th.
  EXPECT_NE(after.find("RECURRENCE-ID;TZID=Europe/Berlin:20250317T090000\r\n"), std::string::npos) << after;

  // 17 March no longer shows at its old time, and the moved event appears once.
  EXPECT_EQ(listed(events("personal/home", "2025-03-10T00:00:00Z", "2025-03-25T00:00:00Z")),
            (std::vector<std::string>{"2025-03-10T08:00:00.000Z 2025-03-10T09:00:00.000Z Standup",
                                      "2025-03-18T13:00:00.000Z 2025-03-18T14:00:00.000Z Standup moved",
                                      "2025-03-24T08:00:00.000Z 2025-03-24T09:00:00.000Z Standup"}));
  // khal has to match the override to the series by itself. A line without a location ends in the
  // blank from the format.
  EXPECT_EQ(khal({"list", "--format", "{start} {end} {title} {location}", "2025-03-10", "2025-03-25"}, "Europe/Berlin"),
            "Monday, 2025-03-10\n2025-03-10 09:00 2025-03-10 10:00 Standup \n"
            "Tuesday, 2025-03-18\n2025-03-18 14:00 2025-03-18 15:00 Standup moved Room 1\n"
            "Monday, 2025-03-24\n2025-03-24 09:00 2025-03-24 10:00 Standup \n");

  // Saved again, the override is replaced, not doubled.
  Json again = moved;
  again["title"] = "Standup moved twice";
  // The edit carries the same id as before, so it has to find the override that now stands in for
  // the occurrence.
  ASSERT_EQ(run({{"action", "save"}, {"edit", again}}).at("ok"), true);
  const std::string twice = testsupport::slurp(file);
  // The first and the last place found are the same, so there is one override.
  EXPECT_EQ(twice.find("RECURRENCE-ID"), twice.rfind("RECURRENCE-ID"));
  EXPECT_NE(twice.find("SUMMARY:Standup moved twice"), std::string::npos);
}

// A save replaces the one component it changes: the rest of the file keeps its bytes, and
// the file keeps its mode and owner.
TEST_F(Program, ASaveChangesOnlyItsEvent) {
  // Written in ways a fresh serialisation might not repeat: a foreign PRODID, an X- property and
  // summer time before standard time. Any rewrite of the whole calendar would show.
  constexpr const char* kHead =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp.//CalDAV Client//EN\r\nX-WR-CALNAME:Team\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // This component is the one rewritten, and the X- property in it checks that a property the
  // helper does not know survives.
  constexpr const char* kEvent =
      "BEGIN:VEVENT\r\nUID:kept-1\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20250305T090000\r\n"
      "DTEND;TZID=Europe/Berlin:20250305T100000\r\nSUMMARY:Planning\r\nX-EXAMPLE-COLOR:teal\r\nEND:VEVENT\r\n";
  // A task in the same file, folded at an unusual width. Parsing and writing it again would fold
  // it elsewhere.
  constexpr const char* kTail =
      "BEGIN:VTODO\r\nUID:todo-1\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Bring the slides\r\n"
      "DESCRIPTION:Folded by its writer at forty\r\n  characters\\, not seventy-five\r\nX-EXAMPLE-FLAG:yes\r\n"
      "END:VTODO\r\nEND:VCALENDAR\r\n";
  const fs::path hand = root / "personal/home/hand.ics";
  testsupport::spill(hand, std::string(kHead) + kEvent + kTail);
  ::chmod(hand.c_str(), 0600);
  // The second item comes from khal, so the same promise is tested on another writer's layout.
  khal({"new", "-a", "home", "2025-03-06 09:00", "10:00", "Review"}, "Europe/Berlin");
  fs::path made;
  // khal picks the file name, so its item is found as the one .ics file that is not the handmade
  // one.
  for (const auto& entry : fs::directory_iterator(root / "personal/home"))
    if (entry.path() != hand && entry.path().extension() == ".ics") made = entry.path();
  const std::string khal_text = testsupport::slurp(made);
  ::chmod(made.c_str(), 0640);
  // Giving a file to another user takes root, so ownership is tested only when the test runs as
  // root.
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown(made.c_str(), 65534, 65534), 0);
  }

  const Json reply = events("personal/home", "2025-03-05T00:00:00Z", "2025-03-07T00:00:00Z");
  ASSERT_EQ(reply.at("events").size(), 2u);
  // Both events move to 7 March, each by a run of its own.
  for (const auto& e : reply.at("events"))
    ASSERT_EQ(run({{"action", "save"}, {"edit", edit_of(e, {{"title", e.at("title").get<std::string>() + " (moved)"},
                                                             {"start", "2025-03-07T09:00:00+01:00"},
                                                             {"end", "2025-03-07T10:00:00+01:00"}})}})
                  .at("ok"),
              true);

  const std::string hand_after = testsupport::slurp(hand);
  // Assertions, because the next step subtracts both lengths and makes sense only when head and
  // tail are really there.
  ASSERT_TRUE(hand_after.starts_with(kHead)) << hand_after;
  ASSERT_TRUE(hand_after.ends_with(kTail)) << hand_after;
  // What is left between head and tail is the event as it was written back.
  const std::string event = hand_after.substr(std::strlen(kHead), hand_after.size() - std::strlen(kHead) - std::strlen(kTail));
  EXPECT_NE(event.find("SUMMARY:Planning (moved)"), std::string::npos) << event;
  EXPECT_NE(event.find("X-EXAMPLE-COLOR:teal"), std::string::npos) << event;
  // The instant sent is written as local time in the event's own zone, as the series of bytes
  // before it was.
  EXPECT_NE(event.find("DTSTART;TZID=Europe/Berlin:20250307T090000"), std::string::npos) << event;
  // A file replaced by a new one would have that one's mode unless it was carried over.
  EXPECT_EQ(testsupport::mode_of(hand), 0600u);

  const std::string made_after = testsupport::slurp(made);
  const auto event_at = khal_text.find("BEGIN:VEVENT");
  const auto event_end = khal_text.find('\n', khal_text.find("END:VEVENT")) + 1;
  // Compared with the text taken before the save: the bytes up to the VEVENT here, and those after
  // its END line next.
  EXPECT_EQ(made_after.substr(0, event_at), khal_text.substr(0, event_at));
  EXPECT_TRUE(made_after.ends_with(khal_text.substr(event_end)));
  EXPECT_EQ(testsupport::mode_of(made), 0640u);
  if (root_user) {
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_NE(khal({"list", "--format", "{start} {title}", "2025-03-07", "2025-03-07"}, "Europe/Berlin")
                .find("2025-03-07 09:00 Review (moved)"),
            std::string::npos);
}

TEST_F(Program, ItemsReadAsTheirWritersMeantOrNotAtAll) {
  // A whole second past either end of what a time point holds is no time of ours: the
  // component is skipped, never read as a wrapped time.
  const std::string id = calendar(
      "edges",
      {{"first.ics", item("UID:first\r\nDTSTART:16770921T001244Z\r\nSUMMARY:first\r\n")},
       {"before-first.ics", item("UID:before-first\r\nDTSTART:16770921T001243Z\r\nSUMMARY:before the first\r\n")},
       {"last.ics", item("UID:last\r\nDTSTART;TZID=Europe/Berlin:22620412T014716\r\nSUMMARY:last\r\n")},
       {"after-last.ics", item("UID:after-last\r\nDTSTART:22620411T234717Z\r\nSUMMARY:after the last\r\n")},
       {"far.ics", item("UID:far\r\nDTSTART:25000101T000000Z\r\nSUMMARY:year 2500\r\n")},
       {"long.ics", item("UID:long\r\nDTSTART:22620401T000000Z\r\nDURATION:P100W\r\nSUMMARY:past the end\r\n")},
       // A blank line before each continuation line, as some exporters fold.
       {"folded.ics", item("UID:folded\r\nDTSTART;TZID=Europe/\r\n\r\n Berlin:22620410T120000\r\nSUMMARY:fol\r\n\r\n ded\r\n")},
       {"deep.ics", item("UID:deep\r\nDTSTART:22620410T120000Z\r\nSUMMARY:deep\r\n" +
                         [] {
                           // A hundred thousand levels, far past kMaxNesting, where a recursive
                           // parse, copy or free could exhaust the stack. The item's start lies in
                           // a range listed below, so it would show if it were read.
                           std::string nested;
                           for (int i = 0; i < 100'000; ++i) nested += "BEGIN:VALARM\r\n";
                           for (int i = 0; i < 100'000; ++i) nested += "END:VALARM\r\n";
                           return nested;
                         }())}});
  // The smallest 64-bit count of nanoseconds falls at 00:12:43.145 on this day, so 00:12:44 is the
  // first whole second that fits. An item with neither end nor duration ends where it starts.
  EXPECT_EQ(listed(events(id, "1677-09-21T00:12:44Z", "1677-09-22T00:00:00Z")),
            std::vector<std::string>{"1677-09-21T00:12:44.000Z 1677-09-21T00:12:44.000Z first"});
  // The largest count falls at 23:47:16.854, and 01:47:16 in Berlin is 23:47:16Z. The range ends
  // half a second later, since an end equal to the start would leave that event out. "folded"
  // shows both joins: its zone and its title were each split around a blank line. The one of 100
  // weeks is missing because its end does not fit.
  EXPECT_EQ(listed(events(id, "2262-04-10T00:00:00Z", "2262-04-11T23:47:16.5Z")),
            (std::vector<std::string>{"2262-04-10T10:00:00.000Z 2262-04-10T10:00:00.000Z folded",
                                      "2262-04-11T23:47:16.000Z 2262-04-11T23:47:16.000Z last"}));
  // A year 2500 wrapped around the 64-bit nanoseconds would land in 1915.
  EXPECT_EQ(events(id, "1900-01-01T00:00:00Z", "1950-01-01T00:00:00Z").at("events"), Json::array());
}

TEST_F(Program, AllDaySaveReadsBackWithItsDays) {
  const Json edit = {{"id", nullptr},
                     {"calendar", {{"id", "personal/home"}}},
                     {"title", " Trip "},
                     {"start", "2025-03-01"},
                     {"end", "2025-03-03"},
                     {"allDay", true},
                     {"timeZone", "Europe/Paris"},
                     {"location", ""}};
  const Json saved = run({{"action", "save"}, {"edit", edit}});
  ASSERT_EQ(saved.at("ok"), true) << saved;
  const std::string id = saved.at("id");
  // The item's UID is chosen by the program, so it is read from the id; it also names the file.
  const auto parsed = parse_event_id(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->calendar, "personal/home");
  // Stored as sent; libical's reader drops the white space around values.
  EXPECT_NE(testsupport::slurp(root / "personal/home" / (parsed->uid + ".ics")).find("SUMMARY: Trip \r\n"),
            std::string::npos);

  // A range much wider than the event, so a copy or a day shifted by the zone would still be seen.
  const Json back = events("personal/home", "2025-02-01T00:00:00Z", "2025-04-01T00:00:00Z");
  ASSERT_EQ(back.at("events").size(), 1u) << back;
  // The days come back as sent, the end still exclusive, and the title without its blanks.
  EXPECT_EQ(back.at("events").at(0),
            Json({{"account", "Personal"}, {"allDay", true}, {"calendarId", "personal/home"}, {"end", "2025-03-03"},
                  {"id", id}, {"location", ""}, {"provider", "mac"}, {"recurring", false}, {"start", "2025-03-01"},
                  {"timeZone", "Europe/Paris"}, {"title", "Trip"}, {"writable", true}}));

  // Moved to a timed slot, in place.
  Json moved = edit;
  // With the id set, the same edit changes the stored item; without it, a second item would be
  // made.
  moved["id"] = id;
  moved["allDay"] = false;
  moved["start"] = "2025-03-02T10:00:00+01:00";
  moved["end"] = "2025-03-02T11:00:00+01:00";
  moved["timeZone"] = "America/New_York";
  EXPECT_EQ(run({{"action", "save"}, {"edit", moved}}), Json({{"id", id}, {"ok", true}}));
  const Json again = events("personal/home", "2025-02-01T00:00:00Z", "2025-04-01T00:00:00Z");
  ASSERT_EQ(again.at("events").size(), 1u);
  // 10:00 at +01:00 is 09:00Z, and the change of zone to New York leaves the instant alone.
  EXPECT_EQ(again.at("events").at(0).at("start"), "2025-03-02T09:00:00.000Z");
  EXPECT_EQ(again.at("events").at(0).at("timeZone"), "America/New_York");
  // Counts every entry of the folder, so a temporary file left by either save would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "personal/home"), fs::directory_iterator()), 2)
      << "the item and the lock, no leftovers";
}

TEST_F(Program, SaveRefusals) {
  Json edit = {{"id", "personal/work/single-1"}, {"calendar", {{"id", "personal/home"}}}, {"title", "x"},
               {"start", "2025-03-05T12:00:00Z"}, {"end", "2025-03-05T13:00:00Z"}, {"allDay", false},
               {"timeZone", "UTC"}, {"location", ""}};
  // The event exists, but in "work". The edit names "home", and an edit does not move an event
  // between calendars.
  EXPECT_EQ(run({{"action", "save"}, {"edit", edit}}), Json({{"error", kEventGone}})) << "another calendar's event";
  edit["calendar"]["id"] = "personal/work";
  const std::string before = testsupport::slurp(root / "personal/work/weekly.ics");
  // In turn: no calendar in the id, a series with no occurrence named, the date removed by EXDATE,
  // a Tuesday the series does not reach, an occurrence of an event that does not repeat, a letter
  // written as a percent code, and a path with dots. An id has to be spelled just as the program
  // gave it out.
  for (const char* gone : {"single-1", "personal/work/weekly-1", "personal/work/weekly-1/20250310T080000Z",
                           "personal/work/weekly-1/20250311T080000Z", "personal/work/single-1/20250305T120000Z",
                           "personal/work/sin%67le-1", "personal/work/../work/single-1"}) {
    edit["id"] = gone;
    EXPECT_EQ(run({{"action", "save"}, {"edit", edit}}), Json({{"error", kEventGone}})) << gone;
  }
  // Three of the refused ids name this series, and none may have written to it.
  EXPECT_EQ(testsupport::slurp(root / "personal/work/weekly.ics"), before);
  edit["calendar"]["id"] = "../personal/work";
  // The calendar is looked up in the listing, where no id has dots in front, so this fails before
  // the event is looked for.
  EXPECT_EQ(run({{"action", "save"}, {"edit", edit}}), Json({{"error", kCalendarUnavailable}}));
}

TEST_F(Program, KhalListsWhatWasSaved) {
  // A new timed event, with both times at Paris's winter offset, to be read by a program that
  // shares nothing with this one but the files.
  const Json edit = {{"id", nullptr},
                     {"calendar", {{"id", "personal/home"}}},
                     {"title", "Review"},
                     {"start", "2025-03-04T09:00:00+01:00"},
                     {"end", "2025-03-04T10:30:00+01:00"},
                     {"allDay", false},
                     {"timeZone", "Europe/Paris"},
                     {"location", "Room 2"}};
  ASSERT_EQ(run({{"action", "save"}, {"edit", edit}}).at("ok"), true);
  // Shown in khal's own zone: nine in Paris is three in New York.
  const std::string shown = khal({"list", "--format", "{start} {end} {title} {location}", "2025-03-01", "2025-03-08"});
  // Both ends move by the same six hours, so 10:30 shows as 04:30 and the length of an hour and a
  // half is kept.
  EXPECT_NE(shown.find("2025-03-04 03:00 2025-03-04 04:30 Review Room 2"), std::string::npos) << shown;
}

}  // namespace
}  // namespace pendrel
