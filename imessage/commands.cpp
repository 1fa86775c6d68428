/*
 * Serves the front end's Messages calls: each handler checks the calling window, then hands over
 * to the store, send or draft code and returns its result or error text. commands() binds the
 * handlers to their names and argument keys for the router. No database handle is kept between
 * calls, so a call that fails before the database can be read may succeed later without a restart.
 */
#include "imessage/commands.h"

#include "core/tasks.h"
#include "imessage/draft.h"
#include "imessage/send.h"
#include "imessage/settings.h"
#include "imessage/store.h"
#include "imessage/window.h"

namespace imessage {
namespace {

using View = std::shared_ptr<shell::WebView>;

core::Result<core::OrderedJson> sync_command(const View& view) {
  TRY(local_window(view));
  auto db = TRY(open_db());
  return read_chats(db);
}

core::Result<core::OrderedJson> messages_command(const View& view, const std::string& chat_id) {
  TRY(local_window(view));
  // The database is opened before the id is parsed, so an unreadable database is reported even
  // when the id is bad too.
  auto db = TRY(open_db());
  const std::int64_t row = TRY(chat_row_id(chat_id));
  return read_messages(db, chat_id, row);
}

core::Result<core::OrderedJson> send_command(const View& view, const std::string& chat_id, const std::string& text) {
  TRY(local_window(view));
  return send_message(chat_id, text);
}

core::Result<std::string> draft_command(const View& view, std::vector<std::string> context, std::string instruction) {
  TRY(local_window(view));
  auto answer = core::run_caught([&] { return local_draft(context, instruction); });
  // Two results are nested: the outer one fails when the run itself was cut short, the inner one
  // carries local_draft's own error text to the caller.
  if (!answer) return core::fail(kDraftInterrupted);
  return std::move(*answer);
}

core::Result<bool> probe_command(const View& view) {
  TRY(local_window(view));
  return probe_access();
}

core::Result<bool> full_disk_access_command(const View& view) {
  TRY(local_window(view));
  if (!settings()->settings_panes()->open(platform::SettingsPane::full_disk_access))
    return core::fail(kCannotOpenFullDiskAccess);
  // True means that the page was opened, not that access was granted; probe_access tells that.
  return true;
}

core::Result<bool> automation_command(const View& view) {
  TRY(local_window(view));
  if (!settings()->settings_panes()->open(platform::SettingsPane::automation)) return core::fail(kCannotOpenAutomation);
  return true;
}

}  // namespace

bool probe_access() {
  auto db = core::sqlite::Database::open_read_only(chat_db_path());
  if (!db) return false;
  // SQLite can open a file without reading it, so a query that needs the file header is what shows
  // real access.
  auto st = db->prepare("PRAGMA schema_version");
  if (!st) return false;
  auto row = st->step();
  return row && *row && st->integer(0).has_value();
}

std::vector<dispatch::Command> commands() {
  const auto view = dispatch::calling_webview();
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("imessage_sync", &sync_command, view));
  // The keys must match what the front end sends, and their order must follow the handler's
  // parameters after the view.
  rows.push_back(dispatch::command("imessage_messages", &messages_command, view,
                                   dispatch::arg<std::string>("chatId")));
  rows.push_back(dispatch::command("imessage_send", &send_command, view, dispatch::arg<std::string>("chatId"),
                                   dispatch::arg<std::string>("text")));
  rows.push_back(dispatch::command("imessage_local_draft", &draft_command, view,
                                   dispatch::arg<std::vector<std::string>>("context"),
                                   dispatch::arg<std::string>("instruction")));
  rows.push_back(dispatch::command("imessage_probe_access", &probe_command, view));
  rows.push_back(dispatch::command("imessage_request_permissions", &full_disk_access_command, view));
  rows.push_back(dispatch::command("imessage_open_automation_settings", &automation_command, view));
  return rows;
}

}  // namespace imessage
