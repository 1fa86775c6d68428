#include "situation_room/commands.h"

#include "situation_room/store.h"

namespace situation_room {

std::vector<dispatch::Command> commands() {
  using dispatch::arg;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("situation_room_store", &store_session, arg<core::Json>("session")));
  rows.push_back(dispatch::command("situation_room_history", &session_history));
  return rows;
}

}  // namespace situation_room
