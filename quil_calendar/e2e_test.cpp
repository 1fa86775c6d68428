// The four commands through the real program and the real calendar helper beside it, with no
// accounts and a calendar store in the test's home.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"

namespace quil_calendar {
namespace {

namespace fs = std::filesystem;
using core::Json;

// One calendar is laid out on disk before the test body starts the program, so the first listing
// already finds it. The folder names `local/home` come back as the calendar's id and the text of
// `displayname` as its name.
class EndToEnd : public testsupport::IsolatedTest {
 protected:
  EndToEnd() {
    calendar = env.home() / ".local/share/calendars/local/home";
    fs::create_directories(calendar);
    testsupport::spill(calendar / "displayname", "Home");
  }

  fs::path calendar;
};

TEST_F(EndToEnd, TheFourCommandsReachTheHelper) {
  // Serves three times: as the calendar inside the edit, as the filter for the event query and as
  // the expected result of the listing. A listed record must therefore be accepted unchanged by
  // the other commands.
  const Json source = {{"provider", "mac"}, {"account", "local"}, {"id", "local/home"}, {"name", "Home"},
                       {"color", ""},       {"writable", true}};
  // A null id asks for a new event. The times carry their own offset, which the event query below
  // must turn into UTC.
  const Json edit = {{"id", nullptr},          {"calendar", source},     {"title", "Dentist"},
                     {"start", "2025-03-04T09:00:00+01:00"}, {"end", "2025-03-04T10:00:00+01:00"},
                     {"allDay", false},        {"timeZone", "Europe/Paris"}, {"location", ""}};
  // TZ is set explicitly so that the zone of the machine running the test has no say in the
  // results.
  testsupport::Program program(env, {.env = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"TZ", "Europe/Paris"}}});
  EXPECT_EQ(program.call("quil_calendar_permission"), Json({{"id", 1}, {"ok", true}, {"value", {{"ok", true}}}}));
  EXPECT_EQ(program.call("quil_calendar_list")["value"],
            Json({{"calendars", Json::array({source})}, {"errors", Json::array()}, {"macPermissionRequired", false}}));
  // ASSERT instead of EXPECT, because the next step reads the id out of `value`, which a failed
  // save would not supply.
  const Json saved = program.call("quil_calendar_save", {{"edit", edit}});
  ASSERT_EQ(saved["ok"], true) << saved;
  // The id is not known beforehand; it is taken from the reply and must reappear in the listed
  // event.
  const std::string id = saved["value"]["id"];

  // The range spans 4 March, the day of the saved event. 09:00 at +01:00 is expected back as
  // 08:00Z and 10:00 as 09:00Z, while `timeZone` keeps the zone's name.
  EXPECT_EQ(program.call("quil_calendar_events", {{"calendars", Json::array({source})},
                                                  {"start", "2025-03-01T00:00:00.000Z"},
                                                  {"end", "2025-03-31T00:00:00.000Z"}})["value"],
            Json({{"events", Json::array({{{"id", id}, {"calendarId", "local/home"}, {"provider", "mac"},
                                           {"account", "local"}, {"title", "Dentist"},
                                           {"start", "2025-03-04T08:00:00.000Z"}, {"end", "2025-03-04T09:00:00.000Z"},
                                           {"allDay", false}, {"timeZone", "Europe/Paris"}, {"location", ""},
                                           {"writable", true}, {"recurring", false}}})},
                  {"errors", Json::array()}}));

  // Refused before any helper runs: nothing in the store changes, not even its lock file.
  const auto files_before = std::distance(fs::directory_iterator(calendar), fs::directory_iterator());
  // Called without arguments, so the failure concerns the missing `edit` key and not its contents.
  EXPECT_EQ(program.call("quil_calendar_save")["error"],
            "invalid args `edit` for command `quil_calendar_save`: command quil_calendar_save missing required key edit");
  // The first count was taken after the successful save, so whatever that save left behind is in
  // both numbers.
  EXPECT_EQ(std::distance(fs::directory_iterator(calendar), fs::directory_iterator()), files_before);
  const auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
}

}  // namespace
}  // namespace quil_calendar
