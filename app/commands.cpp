/*
 * Builds the list of commands the front end can call, tying each name to a function and to
 * descriptions of its arguments. Small adapters come first: they fetch the data folder or a
 * default tool, so that the functions behind them can take plain values. shell_commands registers
 * those adapters with the shell's other functions, and command_table appends the rows of the other
 * subsystems, giving some of them services from the platform argument.
 */
#include "app/commands.h"

#include <string>

#include "app/celebration.h"
#include "app/roster.h"
#include "app/setup_flag.h"
#include "app/user_name.h"
#include "browser/commands.h"
#include "computer_use/commands.h"
#include "core/text.h"
#include "log/log.h"
#include "os/commands.h"
#include "platform/accessibility.h"
#include "platform/desktop/launcher.h"
#include "platform/screen_permissions.h"
#include "shell/paths.h"
#include "site_review/commands.h"
#include "workspace/workspace.h"
#include "email_imap/commands.h"
#include "oauth/commands.h"
#include "quil_calendar/commands.h"
#include "quil_mail/commands.h"
#include "imessage/commands.h"
#include "situation_room/commands.h"
#include "vault/commands.h"
#include "voice/commands.h"
#include "zun_agent/commands.h"
#include "zun_core/commands.h"
#include "voice/input_commands.h"
#include "whatsapp_web/commands.h"

namespace app {
namespace {

constexpr std::size_t kUiLineLimit = 600;  // Unicode scalar values, not bytes

bool app_log(const std::string& line) {
  // version_from_log relies on this tag: it passes over a start marker that has a "[" before it,
  // so a page's line is not taken for a start of the program.
  std::string message = "[ui] ";
  // Only the page's text is limited; the five characters of the tag come on top, so a message can
  // reach 605.
  message += core::cut_scalars(line, kUiLineLimit);
  applog::app_log_line(message);
  return true;
}

// The folder is looked up on each call, and a failed lookup becomes the command's own error
// through TRY. The other adapters that take the app handle work the same way.
core::Result<core::Json> setup_flag_get_command(const shell::AppHandle& app) {
  return setup_flag_get(TRY(shell::data_dir(app)));
}

// The parameters follow the order of the argument descriptions in shell_commands, state before
// handle, while setup_flag_set wants the folder first.
core::Result<bool> setup_flag_set_command(const core::Json& state, const shell::AppHandle& app) {
  return setup_flag_set(TRY(shell::data_dir(app)), state);
}

core::Result<bool> setup_flag_clear_command(const shell::AppHandle& app) {
  return setup_flag_clear(TRY(shell::data_dir(app)));
}

core::Result<core::Json> local_overrides_get_command(const shell::AppHandle& app) {
  return local_overrides_get(TRY(shell::data_dir(app)));
}

core::Result<std::string> system_user_full_name_command() {
  return system_user_full_name(default_full_name_tool());
}

site_review::Settings site_review_settings(const PlatformServices& platform) {
  site_review::Settings settings;
  settings.capture.shooter = site_review::desktop_shooter(platform.screen_capture);
  // Permissions are built from the real screen capture but an unavailable accessibility service,
  // so site review does not get accessibility access from here.
  settings.capture.permissions =
      platform::permissions_of(platform::unavailable_accessibility(), platform.screen_capture);
  // Copies the shooter set above, so this has to come after that assignment; capture and tools
  // then use the same one.
  settings.tools.shooter = settings.capture.shooter;
  // Captures nothing and asks for the launcher at each reveal, so the settings hold no reference
  // to it.
  settings.capture.reveal = [](const std::filesystem::path& item) {
    return os::launcher().reveal(item, platform::Wait::started);
  };
  return settings;
}

}  // namespace

// The descriptions after the function pointer supply its parameters from left to right; a change
// to a signature needs the same change in its row.
std::vector<dispatch::Command> shell_commands() {
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("app_log", &app_log, dispatch::arg<std::string>("line")));
  rows.push_back(dispatch::command("app_setup_flag_get", &setup_flag_get_command, dispatch::app_handle()));
  rows.push_back(dispatch::command("app_setup_flag_set", &setup_flag_set_command, dispatch::arg<core::Json>("state"),
                                   dispatch::app_handle()));
  rows.push_back(dispatch::command("app_setup_flag_clear", &setup_flag_clear_command, dispatch::app_handle()));
  rows.push_back(dispatch::command("app_local_overrides_get", &local_overrides_get_command, dispatch::app_handle()));
  rows.push_back(dispatch::command("app_system_user_full_name", &system_user_full_name_command));
  // The only row here on the main thread, so the receipt is saved there while the event loop
  // waits. Its state is the one registered by initialize_update_celebration.
  rows.push_back(dispatch::main_thread_command("app_update_celebration", &app_update_celebration,
                                               dispatch::state<UpdateCelebration>("state", "UpdateCelebration")));
  rows.push_back(dispatch::command("workspace_pack_get", &workspace::pack_get));
  rows.push_back(dispatch::command("workspace_pack_set", &workspace::pack_set, dispatch::arg<core::Json>("pack")));
  rows.push_back(dispatch::command("agents_roster_read", &agents_roster_read));
  return rows;
}

// Nothing here filters out repeated names, so a subsystem must not reuse a name that another one
// has.
std::vector<dispatch::Command> command_table(const PlatformServices& platform) {
  auto rows = shell_commands();
  for (auto& row : os::commands()) rows.push_back(std::move(row));
  for (auto& row : vault::commands()) rows.push_back(std::move(row));
  for (auto& row : email_imap::commands()) rows.push_back(std::move(row));
  for (auto& row : oauth::commands()) rows.push_back(std::move(row));
  for (auto& row : quil_mail::commands()) rows.push_back(std::move(row));
  for (auto& row : quil_calendar::commands()) rows.push_back(std::move(row));
  for (auto& row : imessage::commands()) rows.push_back(std::move(row));
  for (auto& row : computer_use::commands()) rows.push_back(std::move(row));
  for (auto& row : situation_room::commands()) rows.push_back(std::move(row));
  for (auto& row : zun_core::commands()) rows.push_back(std::move(row));
  // Voice contributes twice: these rows, and the input commands at the end, which need settings.
  for (auto& row : voice::commands()) rows.push_back(std::move(row));
  for (auto& row : zun_agent::commands()) rows.push_back(std::move(row));
  // The settings are built from the caller's platform services, so a different screen capture
  // passed in reaches site review as well.
  for (auto& row : site_review::commands(site_review_settings(platform))) rows.push_back(std::move(row));
  for (auto& row : browser::commands({.launcher = platform::desktop::desktop_launcher()})) rows.push_back(std::move(row));
  for (auto& row : whatsapp_web::commands({.notifier = platform.notifier})) rows.push_back(std::move(row));
  // Default-constructed settings, shared as const so that whoever holds the pointer cannot change
  // them through it.
  for (auto& row : voice::input_commands(std::make_shared<const voice::Settings>())) rows.push_back(std::move(row));
  return rows;
}

}  // namespace app
