/*
 * Keeps the process-wide State behind one lock, derives the status from it and sends that status
 * to the main web view when it changed. status_for does the derivation for both status_inner and
 * emit_status, which call it under the lock. The last status sent is part of State, so replacing
 * State makes the next emit_status send again. Settings are written by save, which leaves State
 * untouched, and failure texts go to a small ring with its own mutex.
 */
#include "whatsapp_web/state.h"

#include <deque>
#include <mutex>
#include <string>

#include "core/files.h"
#include "shell/app.h"

namespace whatsapp_web {

namespace {

constexpr std::string_view kConnected = "Connected";
constexpr std::string_view kSessionExpired = "Session expired \u2014 reconnect";
constexpr std::string_view kNeedsQrScan = "Needs QR scan";

// A text shorter than the prefix compares as unequal, so no length check is needed.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// replace_file words each failed step; the front end gets the step's own short text.
std::string save_error_text(const std::string& detail) {
  // The match depends on the exact wording of replace_file's errors; a reworded one would silently
  // fall through to the general text at the end.
  if (starts_with(detail, "cannot rename")) return std::string(kCannotReplaceSettings);
  if (starts_with(detail, "cannot write temporary") || starts_with(detail, "cannot set mode") ||
      starts_with(detail, "cannot fsync temporary") || starts_with(detail, "cannot close temporary"))
    return std::string(kCannotSaveSettings);
  return std::string(kCannotWriteSettings);
}

}  // namespace

// The order of these assignments is the order of the keys in the payload, which a test compares as
// a whole string.
core::OrderedJson to_json(const WhatsappWebStatus& status) {
  core::OrderedJson out = core::OrderedJson::object();
  out["linked"] = status.linked;
  out["unread"] = status.unread;
  out["shabbatHold"] = status.shabbat_hold;
  out["bridgeActive"] = status.bridge_active;
  out["displayLabel"] = status.display_label;
  out["previewsEnabled"] = status.previews_enabled;
  out["connected"] = status.connected;
  out["profile"] = status.profile;
  out["source"] = status.source;
  out["mode"] = status.mode;
  out["lastNotification"] =
      status.last_notification ? core::OrderedJson(*status.last_notification) : core::OrderedJson(nullptr);
  out["disconnecting"] = status.disconnecting;
  return out;
}

core::PoisonMutex<State>& state() {
  static core::PoisonMutex<State> instance;
  return instance;
}

// The lock lasts as long as the returned guard: in lock_state()->nonce, to the end of the full
// expression. Keep the guard in a variable when several accesses must belong together.
core::PoisonMutex<State>::Guard lock_state() { return state().lock_ignoring_poison(); }

core::PoisonMutex<std::monostate>& operation() {
  static core::PoisonMutex<std::monostate> instance;
  return instance;
}

core::Status save(const State& state, const Settings& candidate) {
  if (!state.settings_path) return core::fail(std::string(kSettingsUnavailable));
  // A stale temporary is removed first and the new one gets 0600 by fchmod, so neither an old
  // mode nor the umask carries over.
  auto written = core::replace_file(*state.settings_path, encode_settings(candidate),
                                    {.sync = true, .mode = 0600, .temp_name = std::string(kSettingsTempName)});
  if (written) return {};
  // Past the rename the file holds the candidate; only the folder's sync failed.
  if (written.error().find(" was replaced, but ") != std::string::npos) return {};
  return core::fail(save_error_text(written.error()));
}

WhatsappWebStatus status_for(const State& state, Instant now) {
  // The cast drops fractions: 29.999 s counts as 29 and is active, 30.0 s counts as 30 and is not.
  // Time alone can thus change the status, which is why it is derived anew on each pass of the
  // status task.
  bool active = !state.disconnecting && !state.nonce.empty() && state.last_seen &&
                std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_seen) < kBridgeSilence;
  WhatsappWebStatus status;
  // State may still say linked, with a count, after the bridge fell silent; both are masked here
  // rather than cleared.
  status.linked = status.connected = active && state.linked;
  status.unread = status.linked ? state.unread : 0;
  status.display_label = std::string(status.linked                  ? kConnected
                                     : state.settings.ever_linked ? kSessionExpired
                                                                  : kNeedsQrScan);
  status.bridge_active = active;
  status.shabbat_hold = state.settings.shabbat_hold;
  status.previews_enabled = state.settings.previews_enabled;
  status.disconnecting = state.disconnecting;
  return status;
}

// Leaves last_status alone, so reading the status never suppresses a later emission.
WhatsappWebStatus status_inner() {
  auto guard = lock_state();
  return status_for(*guard, std::chrono::steady_clock::now());
}

void emit_status(const shell::AppHandle& app) {
  // Held from the comparison to the recording, so two callers cannot both send the same change.
  auto guard = lock_state();
  WhatsappWebStatus status = status_for(*guard, std::chrono::steady_clock::now());
  if (guard->last_status && *guard->last_status == status) return;
  try {
    app.emit_to("main", kStatusEvent, to_json(status));
  } catch (...) {
    // Ignored: the status is recorded as emitted either way, and the task goes on.
  }
  guard->last_status = std::move(status);
}

namespace {

constexpr std::size_t kDiagnosticsKept = 16;

struct Diagnostics {
  std::mutex mutex;  // a leaf
  std::deque<std::string> texts;
};

Diagnostics& diagnostics_ring() {
  static Diagnostics ring;
  return ring;
}

}  // namespace

void diagnose(std::string_view text, std::string_view detail) {
  auto& ring = diagnostics_ring();
  std::lock_guard lock(ring.mutex);
  // Nothing is put between the two parts, so a text that takes a detail brings its own separator.
  ring.texts.push_back(std::string(text) + std::string(detail));
  // The seventeenth text pushes out the oldest.
  if (ring.texts.size() > kDiagnosticsKept) ring.texts.pop_front();
}

std::vector<std::string> diagnostics() {
  auto& ring = diagnostics_ring();
  std::lock_guard lock(ring.mutex);
  return {ring.texts.begin(), ring.texts.end()};
}

}  // namespace whatsapp_web
