// The assembled command table, as a whole: which rows may hold the main thread, and that a
// command whose owner makes an argument required is refused, without running, when the call lacks it.

#include "app/commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "dispatch/router.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"

namespace app {
namespace {

TEST(CommandTable, OnlyTheCelebrationHoldsTheMainThread) {
  // Every other row runs as a task of the runtime, however long it waits. A row on the main
  // thread holds the event loop, and with it every call behind it and Stop.
  std::vector<std::string_view> on_main_thread;
  for (const auto& row : command_table())
    if (row.mode == dispatch::Mode::main_thread) on_main_thread.push_back(row.name);
  EXPECT_EQ(on_main_thread, std::vector<std::string_view>{"app_update_celebration"});
}

// Each command with a required argument, and the first one it reads.
struct Required {
  const char* command;
  const char* key;
};
constexpr Required kRequired[] = {
    {"app_log", "line"}, {"app_setup_flag_set", "state"}, {"workspace_pack_set", "pack"},
    {"vault_get", "service"}, {"vault_set", "service"}, {"vault_delete", "service"}, {"vault_list_keys", "service"},
    {"vault_reown", "key"}, {"email_imap_connect", "kind"}, {"email_imap_register", "address"},
    {"email_imap_disconnect", "address"}, {"email_imap_send", "address"}, {"oauth_disconnect_account", "provider"},
    {"oauth_get_access_token", "provider"}, {"email_send_gmail", "draftBody"}, {"oauth_start_pkce", "provider"},
    {"voice_speak", "text"}, {"voice_transcribe_file", "path"}, {"voice_transcribe_bytes", "bytes"},
    {"zun_chat_speak", "args"}, {"zun_selftest_hear", "phrase"}, {"zun_settings_set", "patch"},
    {"zun_sync_write_outbox", "doc"},
    {"computer_use_request_permission", "permission"}, {"computer_use_open_settings", "permission"},
    {"computer_use_set_trust", "trustedFlag"}, {"computer_use_set_safety_floor", "enabled"},
    {"computer_use_ax_run", "action"}, {"computer_use_confirm", "stepId"}, {"computer_use_plan", "goal"},
    {"computer_use_act", "stepId"},
    {"situation_room_start", "options"}, {"situation_room_control", "request"}, {"situation_room_chair", "transcript"},
    {"situation_room_store", "session"}, {"situation_room_realtime_offer", "sdp"},
    {"quil_mail_list", "folder"}, {"quil_mail_read", "provider"}, {"quil_mail_action", "provider"},
    {"quil_mail_zun", "provider"}, {"quil_mail_send", "provider"}, {"quil_calendar_events", "calendars"},
    {"quil_calendar_save", "edit"}, {"imessage_messages", "chatId"}, {"imessage_send", "chatId"},
    {"imessage_local_draft", "context"},
    {"sr_capture", "date"}, {"sr_write_png", "date"}, {"sr_transcribe", "b64"}, {"sr_read_image", "path"},
    {"sr_reveal", "path"}, {"sr_trash_image", "date"}, {"sr_items_read", "date"}, {"sr_items_write", "date"},
    {"sr_lineup_write", "text"}, {"sr_job_start", "id"}, {"sr_job_poll", "id"}, {"sr_job_cancel", "pid"},
    {"sr_job_cleanup", "id"}, {"sr_exec", "bin"}, {"sr_snap", "date"}, {"sr_ensure_lessons", "folder"},
    {"os_open", "target"}, {"os_open_app", "name"}, {"os_reveal", "path"}, {"dock_running", "names"},
    {"os_file_save", "name"}, {"os_file_read_b64", "path"}, {"td_read_file", "path"}, {"td_open_file", "path"},
    {"td_reveal_file", "path"}, {"net_fetch", "method"}, {"net_download", "url"}, {"net_put_file", "url"},
    {"os_http_status", "url"}, {"mac_scan_run", "consent"}, {"mac_open_pane", "pane"}, {"qv_sign_queue", "id"},
    {"qv_sign_approval", "jobId"}, {"whatsapp_web_layout", "bounds"}, {"whatsapp_web_set_previews", "enabled"},
    {"whatsapp_web_set_shabbat_hold", "hold"},
};

TEST(CommandTable, ACallWithoutARequiredArgumentIsRefused) {
  testsupport::IsolatedEnv env;
  static const dispatch::Router router(command_table());
  shelltest::TestApp app([](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); });
  for (const auto& [command, key] : kRequired) {
    const auto refused = app.call(command, core::Json::object());
    ASSERT_TRUE(refused.answered) << command;
    EXPECT_FALSE(refused.ok) << command << " ran without " << key;
    EXPECT_EQ(refused.value, fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                         command, command, key));
  }
}

}  // namespace
}  // namespace app
