#include "shell/plugins/process.h"

#include <cstdint>
#include <optional>

#include "shell/app.h"
#include "shell/args.h"
#include "shell/plugins/common.h"
#include "updater/updater.h"

namespace shell::plugins {

std::string ProcessPlugin::name() const { return kProcessName; }

core::Status ProcessPlugin::start(AppHandle&) { return {}; }

void ProcessPlugin::invoke(AppHandle& app, std::string_view command, Invoke& call) {
  // The reply goes first: once the loop ends, nothing is delivered to the page any more.
  if (command == "restart") {
    // The running program keeps its open file; the new one runs from the exec on.
    if (auto pending = app.state<updater::PendingInstall>()) {
      if (auto executable = pending->take()) {
        auto installed = updater::install_staged(*executable);
        if (!installed) {
          pending->set(*executable);  // still staged: a later restart may manage
          return call.reply.reject(installed.error());
        }
      }
    }
    call.reply.resolve(nullptr);
    return app.request_restart();
  }
  if (command == "exit") {
    auto code = read_arg<std::optional<std::int32_t>>(call, "code", command);
    if (!code) return call.reply.reject(code.error());
    call.reply.resolve(nullptr);
    return app.exit(code->value_or(0));
  }
  detail::reject_unavailable(call.reply, kProcessName, command, "");
}

}  // namespace shell::plugins
