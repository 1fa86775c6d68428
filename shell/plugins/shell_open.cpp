#include "shell/plugins/shell_open.h"

#include <optional>
#include <string>
#include <utility>

#include "config/shell_open.h"
#include "shell/args.h"
#include "shell/plugins/common.h"

namespace shell::plugins {

ShellPlugin::ShellPlugin(std::shared_ptr<platform::Opener> opener) : opener_(std::move(opener)) {}

std::string ShellPlugin::name() const { return kShellName; }

core::Status ShellPlugin::start(AppHandle&) { return {}; }

void ShellPlugin::invoke(AppHandle&, std::string_view command, Invoke& call) {
  if (command != "open") {
    // execute, spawn, kill and stdin_write would let a page run programs.
    return detail::reject_unavailable(call.reply, kShellName, command, ": this program never runs programs for a page");
  }
  auto path = read_arg<std::string>(call, "path", command);
  if (!path) return call.reply.reject(path.error());
  auto with = read_arg<std::optional<std::string>>(call, "with", command);
  if (!with) return call.reply.reject(with.error());
  // A chosen program would be started with the address: only the default handler is used.
  if (*with)
    return call.reply.reject(invalid_args("with", command, "opening with a chosen program is not supported"));
  if (!config::shell_open_allowed(*path)) return call.reply.reject(kOpenRefused);
  detail::answer_off_main(call.reply, [opener = opener_, address = std::move(*path)]() -> core::Result<core::Json> {
    TRY(opener->open(address));
    return core::Json(nullptr);
  });
}

}  // namespace shell::plugins
