#include "situation_room/commands.h"

#include "situation_room/realtime.h"
#include "situation_room/store.h"

namespace situation_room {

std::vector<dispatch::Command> commands() {
  using dispatch::arg;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("situation_room_store", &store_session, arg<core::Json>("session")));
  rows.push_back(dispatch::command("situation_room_history", &session_history));
  rows.push_back(dispatch::command("situation_room_realtime_presence", &realtime_presence));
  rows.push_back(dispatch::command(
      "situation_room_realtime_offer",
      [](const std::string& sdp, const std::string& model, bool paid) { return realtime_offer(sdp, model, paid); },
      arg<std::string>("sdp"), arg<std::string>("model"), arg<bool>("paidConfirmed")));
  return rows;
}

}  // namespace situation_room
