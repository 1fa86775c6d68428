/*
 * Maps three page commands onto the platform's autostart service and turns each result into the
 * call's reply. The service is called directly within invoke, so the reply is sent before invoke
 * returns.
 */
#include "shell/plugins/autostart.h"

#include <utility>

#include "shell/plugins/common.h"

namespace shell::plugins {

AutostartPlugin::AutostartPlugin(std::shared_ptr<platform::Autostart> autostart)
    : autostart_(std::move(autostart)) {}

std::string AutostartPlugin::name() const { return kAutostartName; }

core::Status AutostartPlugin::start(AppHandle&) { return {}; }

void AutostartPlugin::invoke(AppHandle&, std::string_view command, Invoke& call) {
  // Success carries no data, so the page gets null; a failure passes on the service's own error
  // text.
  auto done = [&](core::Status status) {
    if (status)
      call.reply.resolve(nullptr);
    else
      call.reply.reject(status.error());
  };
  if (command == "enable") return done(autostart_->enable());
  if (command == "disable") return done(autostart_->disable());
  if (command == "is_enabled") {
    auto enabled = autostart_->is_enabled();
    if (!enabled) return call.reply.reject(enabled.error());
    return call.reply.resolve(*enabled);
  }
  // Reached only by unknown commands, since each branch above returns.
  detail::reject_unavailable(call.reply, kAutostartName, command, "");
}

}  // namespace shell::plugins
