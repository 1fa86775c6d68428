/*
 * Runs an outside tool and turns its output into a trimmed full name, taking the name out of a
 * passwd line first when the tool description asks for it. A tool that exits with failure gives an
 * empty name, while a failure to run it is passed on to the caller.
 */
#include "app/user_name.h"

#include <unistd.h>

#include "core/process.h"
#include "core/text.h"

namespace app {
namespace {

// name:password:uid:gid:GECOS:home:shell; the GECOS field's first part is the full name.
std::string gecos_name(std::string_view line) {
  line = line.substr(0, line.find('\n'));
  // Each round drops one field and its colon, so "ada:x:1000:1000:Ada Lovelace,,,:/home/ada" is
  // left starting at "Ada Lovelace". Fewer than four colons give an empty name.
  for (int field = 0; field < 4; ++field) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    line.remove_prefix(colon + 1);
  }
  line = line.substr(0, line.find(':'));
  return std::string(line.substr(0, line.find(',')));
}

}  // namespace

FullNameTool default_full_name_tool() {
#ifdef __APPLE__
  return {"/usr/bin/id", {"-F"}, false};
#else
  return {"/usr/bin/getent", {"passwd", std::to_string(::getuid())}, true};
#endif
}

core::Result<std::string> system_user_full_name(const FullNameTool& tool) {
  auto output = TRY(core::run_process({.program = tool.program, .args = tool.args}));
  if (!output.success()) return std::string();
  std::string text = core::decode_lossy(output.out);
  if (tool.passwd_entry) text = gecos_name(text);
  return std::string(core::trim(text));
}

}  // namespace app
