#pragma once
// The WhatsApp view's process-wide state, its status and the push of that status to the front
// end as the event "whatsapp-status".
//
// Lock order: operation() before state() whenever both are held. state() is held across a save
// (file writes and the sync) and across the emission of the status (which only queues the
// event), and never while waiting for the main thread or the web view. Both locks stay usable
// after a holder failed: take them with lock_ignoring_poison() (lock_state() does).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/poison_mutex.h"
#include "core/result.h"
#include "core/tasks.h"
#include "whatsapp_web/settings.h"

namespace shell {
class AppHandle;
}

namespace whatsapp_web {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kStatusEvent = "whatsapp-status";
// A bridge silent for this many whole seconds is no longer active.
inline constexpr std::chrono::seconds kBridgeSilence{30};

inline constexpr std::string_view kSettingsUnavailable = "WhatsApp settings are unavailable";
inline constexpr std::string_view kCannotWriteSettings = "Cannot write WhatsApp settings";
inline constexpr std::string_view kCannotSaveSettings = "Cannot save WhatsApp settings";
inline constexpr std::string_view kCannotReplaceSettings = "Cannot replace WhatsApp settings";

// The payload of "whatsapp-status" and the answer of most WhatsApp commands.
struct WhatsappWebStatus {
  bool linked = false;
  std::uint32_t unread = 0;
  bool shabbat_hold = false;
  bool bridge_active = false;
  std::string display_label;
  bool previews_enabled = false;
  bool connected = false;
  std::string profile = "whatsapp-web-profile";
  std::string source = "whatsapp";
  std::string mode = "web-embed";
  std::optional<std::string> last_notification;  // always empty: written as null
  bool disconnecting = false;

  bool operator==(const WhatsappWebStatus&) const = default;
};

// Keys in the order above.
core::OrderedJson to_json(const WhatsappWebStatus& status);

struct State {
  // Fired by the page-load hook when about:blank has loaded during a disconnect.
  std::optional<core::Sender<void>> unload_signal;
  // Shared with the bridge script of the current view: 32 lower-case hex digits, or empty.
  std::string nonce;
  std::optional<std::filesystem::path> settings_path;
  std::optional<WhatsappWebStatus> last_status;  // the status last emitted
  std::optional<Instant> last_seen;              // the last accepted bridge message
  std::optional<Instant> notice_window_start;
  std::uint64_t settings_revision = 0;
  // Always equal to what the settings file holds: callers copy a candidate in only after
  // save() succeeded.
  Settings settings = Settings::defaults();
  std::uint32_t unread = 0;  // 0 to 9999
  bool linked = false;
  bool disconnecting = false;
  std::uint8_t notices_in_window = 0;  // 0 to 5
};

// The process-wide state, created on first use.
core::PoisonMutex<State>& state();
core::PoisonMutex<State>::Guard lock_state();

// Holds no data: held by every change of the view or the settings, for the whole change.
core::PoisonMutex<std::monostate>& operation();

// Writes `candidate` to state.settings_path through "whatsapp-web-native.tmp" (mode 0600,
// synced, renamed over the file). Call with the state lock held. Errors are the user-facing
// texts above; the file keeps its old content on failure.
core::Status save(const State& state, const Settings& candidate);

// Pure: the status of `state` at `now`.
WhatsappWebStatus status_for(const State& state, Instant now);
// status_for under the state lock at the current instant.
WhatsappWebStatus status_inner();

// Emits "whatsapp-status" to the web view "main" when the status differs from the last one
// emitted (the first call always emits), and records it. Never fails.
void emit_status(const shell::AppHandle& app);

// Failures that reach neither the log nor the user (the start-up, the hidden restore, the
// linked marker) go here: the last few texts, kept in memory for tests, written nowhere.
void diagnose(std::string_view text, std::string_view detail = {});
std::vector<std::string> diagnostics();

}  // namespace whatsapp_web
