// The assembled command table holds every command the front end calls, each once, and nothing
// else: the names, written out by subsystem, against the rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"

namespace app {
namespace {

// One group of the expected list. The grouping serves the failure messages and need not follow the
// code's modules: the workspace_pack commands stand under the application shell here, as they do
// in shell_commands.
struct Subsystem {
  const char* name;
  // Views of string literals, which live as long as the program, so they can be used as map keys
  // without copying.
  std::vector<std::string_view> commands;
};

// Adding a command takes three matching changes: its row in the table, its name in one group here,
// and the total checked in the test. The order within a group does not matter, because the test
// compares through maps.
const std::vector<Subsystem>& expected() {
  // Static because the function returns a reference to it; it is built on the first call and
  // reused afterwards.
  static const std::vector<Subsystem> table = {
      {"application shell",
       {"agents_roster_read", "app_local_overrides_get", "app_log", "app_setup_flag_clear", "app_setup_flag_get",
        "app_setup_flag_set", "app_system_user_full_name", "app_update_celebration", "workspace_pack_get",
        "workspace_pack_set"}},
      {"vault and accounts",
       {"vault_get", "vault_set", "vault_delete", "vault_list_keys", "vault_reown", "oauth_list_accounts",
        "oauth_disconnect_account", "oauth_get_access_token", "email_send_gmail", "oauth_start_pkce",
        "oauth_await_result", "email_imap_connect", "email_imap_register", "email_imap_disconnect",
        "email_imap_list_accounts", "email_imap_sync", "email_imap_send"}},
      {"agent, speech and voice",
       {"voice_arm_wake",         "voice_barge_in",          "voice_conversation_turn", "voice_disarm_wake",
        "voice_end_conversation", "voice_engine_status",     "voice_last_partial",      "voice_listen_once",
        "voice_listen_turn",      "voice_request_mic",       "voice_speak",             "voice_start_conversation",
        "voice_start_listening",  "voice_stop_listening",    "voice_stop_speaking",     "voice_test_wake_word",
        "voice_transcribe_bytes", "voice_transcribe_file",   "voice_transcribe_once",   "voice_wake_armed",
        "zun_chat_speak",         "zun_install_voice",       "zun_ollama_ensure",       "zun_open_zun2",
        "zun_persona_get",        "zun_preload",             "zun_pull_model",          "zun_selftest_exit",
        "zun_selftest_hear",      "zun_selftest_phrase",     "zun_selftest_typed",      "zun_settings_get",
        "zun_settings_set",       "zun_status",              "zun_sync_paths",          "zun_sync_poll",
        "zun_sync_write_outbox",  "zun_voice_status"}},
      {"computer use",
       {"computer_use_act", "computer_use_ax_run", "computer_use_ax_tree", "computer_use_cancel",
        "computer_use_confirm", "computer_use_open_settings", "computer_use_permissions", "computer_use_plan",
        "computer_use_read_log", "computer_use_request_permission", "computer_use_screenshot",
        "computer_use_set_safety_floor", "computer_use_set_trust", "computer_use_status", "computer_use_stop"}},
      {"voice room",
       {"situation_room_chair", "situation_room_control", "situation_room_history", "situation_room_realtime_offer",
        "situation_room_realtime_presence", "situation_room_start", "situation_room_status", "situation_room_store"}},
      {"mail, calendar and messages",
       {"imessage_local_draft", "imessage_messages", "imessage_open_automation_settings", "imessage_probe_access",
        "imessage_request_permissions", "imessage_send", "imessage_sync", "quil_calendar_events", "quil_calendar_list",
        "quil_calendar_permission", "quil_calendar_save", "quil_mail_action", "quil_mail_list", "quil_mail_read",
        "quil_mail_send", "quil_mail_zun"}},
      {"browser and WhatsApp view",
       {"browser_action", "browser_close", "browser_layout", "browser_navigate", "browser_open", "browser_open_chrome",
        "browser_open_current_external", "browser_set_link_policy", "browser_status", "whatsapp_web_disconnect",
        "whatsapp_web_inbox", "whatsapp_web_layout", "whatsapp_web_link", "whatsapp_web_messages",
        "whatsapp_web_open", "whatsapp_web_reload", "whatsapp_web_set_previews", "whatsapp_web_set_shabbat_hold",
        "whatsapp_web_status"}},
      {"site review",
       {"sr_capture",       "sr_choose_folder", "sr_ensure_lessons", "sr_exec",        "sr_items_dates",
        "sr_items_read",    "sr_items_write",   "sr_job_cancel",     "sr_job_cleanup", "sr_job_poll",
        "sr_job_start",     "sr_lineup_mtime",  "sr_lineup_read",    "sr_lineup_write", "sr_read_image",
        "sr_reveal",        "sr_screen_ask",    "sr_screen_ok",      "sr_sessions_root", "sr_snap",
        "sr_transcribe",    "sr_trash_image",   "sr_whisper_info",   "sr_write_png"}},
      {"OS integration, signing and hooks",
       {"dock_running", "mac_open_pane", "mac_scan_run", "net_download", "net_fetch", "net_put_file", "os_apps_list",
        "os_file_read_b64", "os_file_save", "os_files_dir", "os_http_status", "os_open", "os_open_app",
        "os_recent_files", "os_reveal", "qv_hook_cleanup", "qv_hook_import", "qv_provision", "qv_sign_approval",
        "qv_sign_pub", "qv_sign_queue", "qv_take_link", "td_open_file", "td_pick_file", "td_read_file",
        "td_reveal_file"}},
  };
  return table;
}

// Equality is shown in two directions: each row's name must have an owner in the list, and each
// listed name must have a row. A renamed command therefore fails twice, once as an unknown row and
// once as a missing one.
TEST(CommandTable, HoldsEveryCommandOfEverySubsystemOnceAndNothingElse) {
  // Maps a command's name to the group that lists it, so that a missing row can be reported with
  // its subsystem.
  std::map<std::string_view, const char*> owner;
  std::size_t listed = 0;
  for (const auto& subsystem : expected())
    for (auto name : subsystem.commands) {
      // Counts before the insertion, so a name listed twice adds two to the total although the map
      // keeps it once.
      ++listed;
      // emplace leaves an existing entry alone and returns false in `second`; the group that
      // listed the name first stays its owner.
      EXPECT_TRUE(owner.emplace(name, subsystem.name).second) << name << " is listed twice";
    }
  // The nine groups hold 10, 17, 38, 15, 8, 16, 19, 24 and 26 names, which makes 173. The total
  // guards the list itself: dropping a name here together with its row would otherwise go
  // unnoticed. A wrong total stops the test before the list is used to judge the table.
  ASSERT_EQ(listed, 173u);

  // A count per name rather than a set, because a set would hide a command that has two rows.
  std::map<std::string_view, int> rows;
  // A new key starts at zero, so the first row brings it to one. The keys outlive the temporary
  // table, which requires row names that refer to longer-lived text, such as the literals in
  // shell_commands.
  for (const auto& row : command_table()) ++rows[row.name];
  for (const auto& [name, count] : rows) {
    // These checks do not stop the test, so one run reports all the differences.
    EXPECT_EQ(count, 1) << name << " has " << count << " rows";
    EXPECT_TRUE(owner.contains(name)) << name << " is in the table but no subsystem has it";
  }
  // The loop above sees only names that have rows; a command with no row at all shows up only
  // here.
  for (const auto& [name, subsystem] : owner)
    EXPECT_TRUE(rows.contains(name)) << name << " (" << subsystem << ") is missing from the table";
}

}  // namespace
}  // namespace app
