/*
 * Listens through the sidecar program where there is one and otherwise through a recording that is
 * transcribed, and keeps the process-wide flags around it. A lease is taken before any child
 * process starts and is given back on return, on early error returns too. Heard text is stored in
 * last_partial() before it reaches the caller, so a poisoned cell there turns a good listen into
 * an error. conversation_turn() wraps listen_once(), and so does listen_turn() when it finds no
 * sidecar.
 */
#include "voice/listen.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "voice/commands.h"
#include "voice/kokoro.h"
#include "voice/microphone.h"
#include "voice/sidecar.h"
#include "voice/transcribe.h"

namespace voice {
namespace fs = std::filesystem;

namespace {

// Lock results need two dereferences: the first reaches the guard, the second the value behind it.
template <class T>
core::Status store(core::PoisonMutex<T>& cell, T value) {
  auto guard = cell.lock();
  if (!guard) return core::fail(kPoisonedLock);
  **guard = std::move(value);
  return {};
}

template <class T>
core::Result<T> load(core::PoisonMutex<T>& cell) {
  auto guard = cell.lock();
  if (!guard) return core::fail(kPoisonedLock);
  // The copy is made while the guard still holds the mutex.
  return **guard;
}

// A failed listen becomes an ordinary answer with ok false, so the calling turn succeeds either
// way. A request for 12 seconds is cut to 8.
core::OrderedJson without_sidecar(const Settings& settings, std::uint64_t seconds) {
  auto heard = listen_once(settings, std::min<std::uint64_t>(seconds, 8));
  core::OrderedJson result = core::OrderedJson::object();
  if (!heard) {
    log("listen failed: " + heard.error());
    result["ok"] = false;
    result["error"] = "no-stt";
    result["detail"] = heard.error();
  } else {
    log("listen(whisper) heard=" + core::quote_for_log(*heard));
    result["ok"] = true;
    result["text"] = *heard;
    result["engine"] = "whisper";
  }
  return result;
}

}  // namespace

// A function-local static is built on first use, so no other static initialiser can reach it too
// early.
core::PoisonMutex<bool>& wake_armed() {
  static core::PoisonMutex<bool> cell(false);
  return cell;
}

core::PoisonMutex<bool>& listening() {
  static core::PoisonMutex<bool> cell(false);
  return cell;
}

core::PoisonMutex<std::string>& last_partial() {
  static core::PoisonMutex<std::string> cell;
  return cell;
}

core::Result<core::OrderedJson> listen_turn(const Settings& settings, std::optional<std::uint64_t> max_seconds) {
  // A cheap early refusal. The lease repeats the check under microphone_lock(), which catches a
  // claim made in between.
  if (CLAIMED.load()) return core::fail(kRoomHoldsMicrophone);
  const std::uint64_t n = max_seconds ? std::clamp<std::uint64_t>(*max_seconds, 2, 30) : 10;
  auto lease = TRY(one_to_one_lease());
  const auto started = std::chrono::steady_clock::now();
  log("listen start max=" + std::to_string(n) + "s");

  const auto sidecar = sidecar_path(settings);
  if (!sidecar) return without_sidecar(settings, n);

  // A sidecar that cannot start ends the turn here, before the stored text changes or the done
  // line is logged.
  const ListenOutput output = TRY(sidecar_listen(*sidecar, n));
  core::Json reply = read_listen_json(output);
  // Replaces any engine name the sidecar gave itself.
  reply["engine"] = "apple-speech";
  const auto text = reply.find("text");
  // The type is checked before get(), which throws on a mismatch: a text of 7 counts as empty.
  // Empty text is stored too and replaces what was heard before.
  std::string heard = text != reply.end() && text->is_string() ? text->get<std::string>() : std::string();
  TRY(store(last_partial(), heard));

  const auto ok = reply.find("ok");
  const auto error = reply.find("error");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Only a boolean true is logged as ok=true; a reply with "ok":"yes" logs false, yet is returned
  // unchanged.
  log("listen done ms=" + std::to_string(ms.count()) +
      " ok=" + (ok != reply.end() && ok->is_boolean() && ok->get<bool>() ? "true" : "false") +
      " heard=" + core::quote_for_log(core::cut_scalars(heard, 160)) + " err=" +
      (error != reply.end() && error->is_string() ? "Some(" + core::quote_for_log(error->get<std::string>()) + ")"
                                                  : std::string("None")));
  return core::to_ordered(reply);
}

core::Result<std::string> listen_once(const Settings& settings, std::optional<std::uint64_t> seconds) {
  auto lease = TRY(one_to_one_lease());
  if (CLAIMED.load()) return core::fail(kRoomHoldsMicrophone);
  const std::uint64_t s = std::min(seconds.value_or(4), kMaxListenSeconds);

  if (auto sidecar = sidecar_path(settings)) {
    // Two failures part here: a sidecar that cannot start returns its error at once, while one
    // that ran without giving text falls through to the recording.
    if (auto text = read_listen_text(TRY(sidecar_listen(*sidecar, s)))) {
      TRY(store(last_partial(), *text));
      return std::move(*text);
    }
  }

  const fs::path recording = TRY(new_scratch_file("tolvekos-listen-"));
  std::error_code ignored;
  // Nothing useful was recorded, so the file goes. The error code keeps remove() from throwing and
  // hiding the recorder's error.
  if (auto recorded = record(settings, s, recording); !recorded) {
    fs::remove(recording, ignored);
    return core::fail(recorded.error());
  }
  // A failed transcription keeps the recording, so it can be tried again by hand.
  std::string text = TRY(transcribe_file(settings, recording.string()));
  // Removed before the store, so a poisoned cell does not leave the recording behind.
  fs::remove(recording, ignored);
  TRY(store(last_partial(), text));
  return text;
}

core::Result<core::OrderedJson> conversation_turn(const Settings& settings, std::optional<std::uint64_t> seconds) {
  std::string text = TRY(listen_once(settings, seconds));
  core::OrderedJson result = core::OrderedJson::object();
  result["ok"] = true;
  result["text"] = std::move(text);
  result["engine"] = engine_status(settings);
  result["at"] = core::rfc3339_utc(core::system_clock().now());
  return result;
}

core::Result<bool> start_conversation() {
  {
    // The check and the store share one lock, because with_microphone_lock() reads both values
    // under it; otherwise the room could claim between them.
    std::lock_guard lock(microphone_lock());
    if (CLAIMED.load()) return core::fail(kRoomHoldsMicrophone);
    TRY(store(conversation_active(), true));
  }
  (void)set_wake_armed(true);
  return true;
}

core::Result<bool> end_conversation() {
  TRY(store(conversation_active(), false));
  (void)voice_stop_speaking();
  return true;
}

core::Result<bool> set_wake_armed(bool armed) {
  TRY(store(wake_armed(), armed));
  return true;
}

core::Result<bool> wake_is_armed() { return load(wake_armed()); }

core::Result<bool> start_listening() {
  if (CLAIMED.load()) return core::fail(kRoomHoldsMicrophone);
  TRY(store(listening(), true));
  return true;
}

core::Result<bool> stop_listening() {
  TRY(store(listening(), false));
  return true;
}

core::Result<std::string> last_heard() { return load(last_partial()); }

bool request_mic(const Settings& settings) {
  // An empty command has no front(), and begin() + 1 would pass its end.
  if (settings.microphone_settings.empty()) return true;
  (void)core::start_reaped({.program = settings.microphone_settings.front(),
                            .args = {settings.microphone_settings.begin() + 1, settings.microphone_settings.end()},
                            .search_path = true});
  return true;
}

}  // namespace voice
