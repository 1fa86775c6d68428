#include "os/commands.h"

#include "os/deep_link.h"

namespace os {
namespace {

core::Json qv_take_link() {
  auto link = take_pending_link();
  return link ? core::Json(*link) : core::Json(nullptr);
}

}  // namespace

std::vector<dispatch::Command> commands() {
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("qv_take_link", &qv_take_link));
  return rows;
}

}  // namespace os
