/*
 * Builds the router rows for the calendar commands and guards the work behind them. Each handler
 * moves its decoded arguments into a closure, so the body owns them, and passes that closure to
 * on_worker, whose Result becomes the answer.
 */
#include "quil_calendar/commands.h"

#include <string>
#include <utility>

#include "core/tasks.h"
#include "quil_calendar/bodies.h"
#include "quil_calendar/records.h"

namespace quil_calendar {
namespace {

core::Result<core::OrderedJson> list() {
  return on_worker([]() -> core::Result<core::OrderedJson> { return list_calendars(); });
}

core::Result<core::OrderedJson> events(std::vector<CalendarSource> calendars, std::string start, std::string end) {
  return on_worker([calendars = std::move(calendars), start = std::move(start), end = std::move(end)] {
    return calendar_events(calendars, start, end);
  });
}

core::Result<core::OrderedJson> save(EventEdit edit) {
  return on_worker([edit = std::move(edit)] { return save_event(edit); });
}

core::Result<core::OrderedJson> permission() { return on_worker(calendar_permission); }

}  // namespace

core::Result<core::OrderedJson> on_worker(std::function<core::Result<core::OrderedJson>()> body) {
  // The result is wrapped twice: `received` is empty when the body threw, while a body that
  // returned a failure still fills it. That inner failure passes through with its own message, and
  // only the outer one becomes kWorkerStopped.
  auto received = core::run_caught(std::move(body));
  if (!received) return core::fail(kWorkerStopped);
  return std::move(*received);
}

std::vector<dispatch::Command> commands() {
  using dispatch::arg;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("quil_calendar_list", &list));
  rows.push_back(dispatch::command("quil_calendar_events", &events, arg<std::vector<CalendarSource>>("calendars"),
                                   arg<std::string>("start"), arg<std::string>("end")));
  rows.push_back(dispatch::command("quil_calendar_save", &save, arg<EventEdit>("edit")));
  rows.push_back(dispatch::command("quil_calendar_permission", &permission));
  return rows;
}

}  // namespace quil_calendar
