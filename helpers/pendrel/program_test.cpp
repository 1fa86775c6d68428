// The real program over a vdir store in a private home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/process.h"
#include "helpers/pendrel/pendrel.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace pendrel {
namespace {

namespace fs = std::filesystem;
using core::Json;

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

constexpr const char* kEveryMinute = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//test//EN
BEGIN:VEVENT
UID:every-minute
DTSTAMP:20250101T000000Z
DTSTART:20200101T000000Z
DTEND:20200101T000001Z
SUMMARY:Tick
RRULE:FREQ=MINUTELY
END:VEVENT
END:VCALENDAR
)";

class Program : public testsupport::IsolatedTest {
 protected:
  Program() {
    root = env.home() / ".local/share/calendars";
    fs::create_directories(root / "personal/work");
    fs::create_directories(root / "personal/home");
    fs::create_directories(root / "personal/.hidden");
    fs::create_directories(root / "personal" / std::string("bad\xff"));
    testsupport::spill(root / "personal/displayname", "Personal\n");
    testsupport::spill(root / "personal/work/displayname", "Work");
    testsupport::spill(root / "personal/work/color", "#1BADF8\n");
    testsupport::spill(root / "personal/work/weekly.ics", kWeekly);
    testsupport::spill(root / "personal/work/single.ics", kSingle);
    testsupport::spill(root / "personal/work/broken.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:2025x\n");
    testsupport::spill(root / "personal/work/notes.txt", "not an item");
  }

  // Runs the program once; every reply must come alone, without a line feed, exit 0 and
  // nothing on standard error.
  Json run(const Json& request, std::vector<std::pair<std::string, std::optional<std::string>>> env_changes = {}) {
    env_changes.emplace_back("TZ", "Europe/Paris");
    auto out = core::run_process({.program = PENDREL_BINARY,
                                  .stdin_data = core::dump_compact(request),
                                  .env_changes = std::move(env_changes),
                                  .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->err, "");
    EXPECT_FALSE(out->out.ends_with('\n'));
    auto reply = core::parse_strict(out->out);
    EXPECT_TRUE(reply) << out->out;
    return reply ? *reply : Json();
  }

  Json events(const std::string& calendar, const std::string& start, const std::string& end) {
    return run({{"action", "events"}, {"calendarId", calendar}, {"start", start}, {"end", end}});
  }

  fs::path root;
};

TEST_F(Program, ListsCalendars) {
  EXPECT_EQ(run({{"action", "calendars"}}),
            Json::parse(R"({"calendars":[
              {"account":"Personal","color":"","id":"personal/home","name":"home","provider":"mac","writable":true},
              {"account":"Personal","color":"#1badf8","id":"personal/work","name":"Work","provider":"mac","writable":true}],
              "permissionRequired":false})"));
}

TEST_F(Program, AccessFollowsTheStoreFolder) {
  fs::remove_all(root);
  EXPECT_EQ(run({{"action", "calendars"}}), Json::parse(R"({"calendars":[],"permissionRequired":true})"));
  EXPECT_EQ(run({{"action", "permission"}}), Json({{"error", kNotGranted}}));
  EXPECT_FALSE(fs::exists(root)) << "the store is never created";
  testsupport::spill(root, "a file, not a folder");
  EXPECT_EQ(run({{"action", "events"}}), Json({{"error", kNeedAccess}}));
  fs::remove(root);
  fs::create_directories(root);
  EXPECT_EQ(run({{"action", "permission"}}), Json({{"ok", true}}));
  EXPECT_EQ(run("not json"), Json({{"error", kInvalidRequest}}));
}

TEST_F(Program, SixtyTwoDaysOfASeriesWithAnExceptionAndAnOverride) {
  const Json reply = events("personal/work", "2025-03-01T00:00:00.000Z", "2025-05-02T00:00:00.000Z");
  std::vector<std::string> seen;
  for (const auto& e : reply.at("events"))
    seen.push_back(e.at("start").get<std::string>() + " " + e.at("title").get<std::string>());
  const std::vector<std::string> expected = {
      "2025-03-03T08:00:00.000Z Standup",       "2025-03-05T12:00:00.000Z Lunch",
      // 10 March is an exception; 17 March moved to the 18th
      "2025-03-18T13:00:00.000Z Standup moved", "2025-03-24T08:00:00.000Z Standup",
      "2025-03-31T07:00:00.000Z Standup",  // summer time
      "2025-04-07T07:00:00.000Z Standup",       "2025-04-14T07:00:00.000Z Standup",
      "2025-04-21T07:00:00.000Z Standup",       "2025-04-28T07:00:00.000Z Standup"};
  EXPECT_EQ(seen, expected);
  const Json& first = reply.at("events").at(0);
  EXPECT_EQ(first, Json::parse(R"({"account":"Personal","allDay":false,"calendarId":"personal/work",
    "end":"2025-03-03T08:30:00.000Z","id":"weekly-1","location":"","provider":"mac","recurring":true,
    "start":"2025-03-03T08:00:00.000Z","timeZone":"Europe/Berlin","title":"Standup","writable":true})"));
  EXPECT_EQ(reply.at("events").at(1).at("location"), "Canteen");
  EXPECT_EQ(reply.at("events").at(1).at("recurring"), false);
  EXPECT_EQ(reply.at("events").at(1).at("timeZone"), "UTC");
}

TEST_F(Program, AnEndlessRuleStopsAtTheCap) {
  testsupport::spill(root / "personal/home/tick.ics", kEveryMinute);
  const Json reply = events("personal/home", "2025-03-01T00:00:00Z", "2025-05-01T00:00:00Z");
  EXPECT_EQ(reply.at("events").size(), 5000u);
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
  // Stored as sent; libical's reader drops the white space around values.
  EXPECT_NE(testsupport::slurp(root / "personal/home" / (id + ".ics")).find("SUMMARY: Trip \r\n"), std::string::npos);

  const Json back = events("personal/home", "2025-02-01T00:00:00Z", "2025-04-01T00:00:00Z");
  ASSERT_EQ(back.at("events").size(), 1u) << back;
  EXPECT_EQ(back.at("events").at(0),
            Json({{"account", "Personal"}, {"allDay", true}, {"calendarId", "personal/home"}, {"end", "2025-03-03"},
                  {"id", id}, {"location", ""}, {"provider", "mac"}, {"recurring", false}, {"start", "2025-03-01"},
                  {"timeZone", "Europe/Paris"}, {"title", "Trip"}, {"writable", true}}));

  // Moved to a timed slot, in place.
  Json moved = edit;
  moved["id"] = id;
  moved["allDay"] = false;
  moved["start"] = "2025-03-02T10:00:00+01:00";
  moved["end"] = "2025-03-02T11:00:00+01:00";
  moved["timeZone"] = "America/New_York";
  EXPECT_EQ(run({{"action", "save"}, {"edit", moved}}), Json({{"id", id}, {"ok", true}}));
  const Json again = events("personal/home", "2025-02-01T00:00:00Z", "2025-04-01T00:00:00Z");
  ASSERT_EQ(again.at("events").size(), 1u);
  EXPECT_EQ(again.at("events").at(0).at("start"), "2025-03-02T09:00:00.000Z");
  EXPECT_EQ(again.at("events").at(0).at("timeZone"), "America/New_York");
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "personal/home"), fs::directory_iterator()), 2)
      << "the item and the lock, no leftovers";
}

TEST_F(Program, SaveRefusals) {
  Json edit = {{"id", "single-1"}, {"calendar", {{"id", "personal/home"}}}, {"title", "x"},
               {"start", "2025-03-05T12:00:00Z"}, {"end", "2025-03-05T13:00:00Z"}, {"allDay", false},
               {"timeZone", "UTC"}, {"location", ""}};
  EXPECT_EQ(run({{"action", "save"}, {"edit", edit}}), Json({{"error", kEventGone}})) << "another calendar's event";
  edit["calendar"]["id"] = "personal/work";
  edit["id"] = "weekly-1";
  const std::string before = testsupport::slurp(root / "personal/work/weekly.ics");
  EXPECT_EQ(run({{"action", "save"}, {"edit", edit}}), Json({{"error", kSaveFailed}})) << "a series";
  EXPECT_EQ(testsupport::slurp(root / "personal/work/weekly.ics"), before);
  edit["calendar"]["id"] = "../personal/work";
  EXPECT_EQ(run({{"action", "save"}, {"edit", edit}}), Json({{"error", kCalendarUnavailable}}));
}

TEST_F(Program, KhalListsWhatWasSaved) {
  const Json edit = {{"id", nullptr},
                     {"calendar", {{"id", "personal/home"}}},
                     {"title", "Review"},
                     {"start", "2025-03-04T09:00:00+01:00"},
                     {"end", "2025-03-04T10:30:00+01:00"},
                     {"allDay", false},
                     {"timeZone", "Europe/Paris"},
                     {"location", "Room 2"}};
  ASSERT_EQ(run({{"action", "save"}, {"edit", edit}}).at("ok"), true);

  const fs::path config = env.root() / "khal.conf";
  std::ofstream(config) << "[calendars]\n[[home]]\npath = " << (root / "personal/home").string()
                        << "\ntype = calendar\n[sqlite]\npath = " << (env.root() / "khal.db").string()
                        << "\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                           "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n"
                           "local_timezone = America/New_York\ndefault_timezone = America/New_York\n";
  auto out = core::run_process({.program = "/usr/bin/khal",
                                .args = {"-c", config.string(), "list", "--format", "{start} {end} {title} {location}",
                                         "2025-03-01", "2025-03-08"},
                                .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // Shown in khal's own zone: nine in Paris is three in New York.
  EXPECT_NE(out->out.find("2025-03-04 03:00 2025-03-04 04:30 Review Room 2"), std::string::npos) << out->out;
}

}  // namespace
}  // namespace pendrel
