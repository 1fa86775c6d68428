// The four commands through the real program and the real calendar helper beside it, with no
// accounts and a calendar store in the test's home.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace quil_calendar {
namespace {

namespace fs = std::filesystem;
using core::Json;

class EndToEnd : public testsupport::IsolatedTest {
 protected:
  EndToEnd() {
    calendar = env.home() / ".local/share/calendars/local/home";
    fs::create_directories(calendar);
    testsupport::spill(calendar / "displayname", "Home");
  }

  // Each request's reply by id.
  std::map<std::int64_t, Json> run(const std::vector<Json>& calls) {
    std::string input;
    std::int64_t id = 0;
    for (const auto& c : calls) input += core::dump_compact(Json{{"id", ++id}, {"cmd", c[0]}, {"args", c[1]}}) + "\n";
    auto out = core::run_process({.program = TOLVEKOS_BINARY,
                                  .stdin_data = input,
                                  .env_changes = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"TZ", "Europe/Paris"}},
                                  .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out) << out.error();
    std::map<std::int64_t, Json> replies;
    if (!out) return replies;
    EXPECT_EQ(out->exit_code, 0) << out->err;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) {
      auto value = core::parse_strict(line);
      if (value && value->contains("id") && (*value)["id"].is_number_integer()) replies[(*value)["id"]] = *value;
    }
    return replies;
  }

  fs::path calendar;
};

TEST_F(EndToEnd, TheFourCommandsReachTheHelper) {
  const Json source = {{"provider", "mac"}, {"account", "local"}, {"id", "local/home"}, {"name", "Home"},
                       {"color", ""},       {"writable", true}};
  const Json edit = {{"id", nullptr},          {"calendar", source},     {"title", "Dentist"},
                     {"start", "2025-03-04T09:00:00+01:00"}, {"end", "2025-03-04T10:00:00+01:00"},
                     {"allDay", false},        {"timeZone", "Europe/Paris"}, {"location", ""}};
  auto replies = run({Json::array({"quil_calendar_permission", Json::object()}),
                      Json::array({"quil_calendar_list", Json::object()}),
                      Json::array({"quil_calendar_save", Json{{"edit", edit}}})});
  EXPECT_EQ(replies[1], Json({{"id", 1}, {"ok", true}, {"value", {{"ok", true}}}}));
  EXPECT_EQ(replies[2]["value"], Json({{"calendars", Json::array({source})}, {"errors", Json::array()},
                                       {"macPermissionRequired", false}}));
  ASSERT_EQ(replies[3]["ok"], true) << replies[3];
  const std::string id = replies[3]["value"]["id"];

  const auto files_before = std::distance(fs::directory_iterator(calendar), fs::directory_iterator());
  replies = run({Json::array({"quil_calendar_events", Json{{"calendars", Json::array({source})},
                                                          {"start", "2025-03-01T00:00:00.000Z"},
                                                          {"end", "2025-03-31T00:00:00.000Z"}}}),
                 Json::array({"quil_calendar_save", Json::object()})});
  EXPECT_EQ(replies[1]["value"],
            Json({{"events", Json::array({{{"id", id}, {"calendarId", "local/home"}, {"provider", "mac"},
                                           {"account", "local"}, {"title", "Dentist"},
                                           {"start", "2025-03-04T08:00:00.000Z"}, {"end", "2025-03-04T09:00:00.000Z"},
                                           {"allDay", false}, {"timeZone", "Europe/Paris"}, {"location", ""},
                                           {"writable", true}, {"recurring", false}}})},
                  {"errors", Json::array()}}));
  EXPECT_EQ(replies[2], Json({{"id", 2}, {"ok", false},
                              {"error", "invalid args `edit` for command `quil_calendar_save`: command "
                                        "quil_calendar_save missing required key edit"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(calendar), fs::directory_iterator()), files_before);
}

}  // namespace
}  // namespace quil_calendar
