#include "app/setup.h"

#include "app/config/context.h"
#include "app/log/log.h"
#include "computer_use/state.h"
#include "shell/plugins/global_shortcut.h"

namespace app {

core::Status setup_step(shell::AppHandle& app, const SetupServices& services) {
  // The registration waits for its outcome: trust depends on it.
  core::Status registered = core::fail("global-shortcut plugin missing");
  if (services.global_shortcut) registered = services.global_shortcut->register_shortcut(platform::Shortcut::global_stop());
  computer_use::set_app_handle(app);
  computer_use::set_global_stop_available(registered.has_value());
  if (!registered) app_log_line("[computer-use] global Stop unavailable; trust disabled");

  app_log_line("[app] start v" + app.context().identity.version.to_string());
  return {};
}

}  // namespace app
