#include "app/setup.h"

#include "app/celebration.h"
#include "computer_use/state.h"
#include "config/context.h"
#include "log/log.h"
#include "os/deep_link.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/global_shortcut.h"
#include "zun_core/selftest.h"

namespace app {

core::Status setup_step(shell::AppHandle& app, const SetupServices& services) {
  if (services.deep_link) {
    auto launch = services.deep_link->current();
    if (!launch.empty()) os::set_pending_link(launch.front());
  }
  app.listen(shell::plugins::kNewUrlEvent,
             [handle = app](const shell::Event& event) { os::handle_deep_link(handle, event.payload); });

  // The registration waits for its outcome: trust depends on it. We are on the main thread,
  // so the plugin runs it inline.
  core::Status registered = core::fail("global-shortcut plugin missing");
  if (services.global_shortcut) registered = services.global_shortcut->register_shortcut(platform::Shortcut::global_stop());
  computer_use::set_app_handle(app);
  computer_use::set_global_stop_available(registered.has_value());
  if (!registered) applog::app_log_line("[computer-use] global Stop unavailable; trust disabled");

  if (services.whatsapp_start_up) services.whatsapp_start_up(app);

  // Reads the previous start line, so it comes before this start's.
  initialize_update_celebration(app);
  applog::app_log_line("[app] start v" + app.context().identity.version.to_string());

  if (auto phrase = zun_core::selftest_variable("TOLVEKOS_SELFTEST"))
    zun_core::selftest(*phrase);
  else if (zun_core::selftest_variable("TOLVEKOS_SELFTEST_TYPED"))
    zun_core::selftest("typed");
  return {};
}

}  // namespace app
