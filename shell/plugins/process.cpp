#include "shell/plugins/process.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "shell/app.h"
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
    int code = 0;
    if (call.args.is_object() && call.args.contains("code") && !call.args["code"].is_null()) {
      const core::Json& value = call.args["code"];
      const bool fits = value.is_number_integer() && (value.is_number_unsigned()
                                                           ? value.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                                           : value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                                                 value.get<std::int64_t>() <= std::numeric_limits<int>::max());
      if (!fits)
        return call.reply.reject(detail::invalid_args(
            "code", command, fmt::format("invalid value: {}, expected a 32-bit integer", core::dump_compact(value))));
      code = value.get<int>();
    }
    call.reply.resolve(nullptr);
    return app.exit(code);
  }
  detail::reject_unavailable(call.reply, kProcessName, command, "");
}

}  // namespace shell::plugins
