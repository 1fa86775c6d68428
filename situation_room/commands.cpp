#include "situation_room/commands.h"

#include <string>

#include "core/result.h"
#include "core/tasks.h"
#include "situation_room/realtime.h"
#include "situation_room/store.h"

namespace situation_room {
namespace {

// A command whose own work fails on the way (an exception) answers its own text, not the
// table's general one; what failed goes to standard error.
template <class F>
auto guarded(const char* failure, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    core::detail::report_exception("a room command");
    return core::fail(failure);
  }
}

}  // namespace

std::vector<dispatch::Command> commands() {
  using dispatch::arg;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("situation_room_store", &store_session, arg<core::Json>("session")));
  rows.push_back(dispatch::command("situation_room_history", &session_history));
  rows.push_back(dispatch::command("situation_room_realtime_presence", &realtime_presence));
  rows.push_back(dispatch::blocking_command(
      "situation_room_realtime_offer",
      [](const std::string& sdp, const std::string& model, bool paid) {
        return guarded(kRealtimeTaskFailed, [&] { return realtime_offer(sdp, model, paid); });
      },
      arg<std::string>("sdp"), arg<std::string>("model"), arg<bool>("paidConfirmed")));
  return rows;
}

}  // namespace situation_room
