/*
 * Synthesizes speech through one long-lived Python worker that is started on demand and spoken to
 * in JSON lines. A synthesis picks a fresh output path, builds the request, takes the worker lock,
 * starts a worker if none is recorded and then exchanges one line for one line. The lock is held
 * to the end because replies are matched to requests by order alone. A failed exchange discards
 * the worker, so the next attempt begins with clean pipes.
 */
#include "voice/kokoro.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "core/files.h"
#include "core/os_error.h"
#include "core/scratch.h"
#include "core/text.h"
#include "voice/kokoro_worker_script.h"
#include "zun_core/folders.h"
#include "zun_core/settings.h"
#include "zun_core/speech_text.h"
#include "zun_core/voice_state.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using Worker = std::optional<core::ChildProcess>;

// Whole seconds are shown as seconds and the rest as milliseconds: 10000 gives "10 s", 300 gives
// "300 ms" and 1500 gives "1500 ms".
std::string waited_too_long(std::chrono::milliseconds limit, const char* what) {
  const auto ms = limit.count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the Kokoro worker sent no " + std::string(what) + " within " + span;
}

// Reads one line for the exchange; an error text when it cannot, nullopt at end of output.
core::Result<std::optional<std::string>> read_worker_line(core::ChildProcess& worker, const Settings& settings,
                                                          std::chrono::milliseconds limit, const char* what) {
  // Two layers come back: the outer result says whether reading worked, the inner optional is
  // empty when the output ended.
  auto line = worker.read_line(settings.kokoro_line_limit, limit);
  if (line) return std::move(*line);
  if (line.error().kind == core::LineErrorKind::timeout) return core::fail(waited_too_long(limit, what));
  return core::fail(line.error().message);
}

// Writes the script, starts the interpreter and waits for its ready line. The worker is
// recorded in `slot` only once it is ready.
core::Status start_worker(Worker& slot, const Settings& settings) {
  const fs::path folder = zun_core::voice_dir();
  auto written = core::replace_file_detailed(folder / "kokoro_worker.py", kokoro_worker_script());
  if (!written) return core::fail(core::os_error_text(written.error().os_error));

  // The script name is relative and resolves against cwd, so it must stay the name written to the
  // folder above.
  auto child = core::ChildProcess::start({.program = (folder / "venv/bin/python").string(),
                                          .args = {"kokoro_worker.py"},
                                          .cwd = folder,
                                          .pipe_stdin = true,
                                          .pipe_stdout = true});
  if (!child) return core::fail("kokoro spawn: " + child.error());

  // A worker that fails to come up is dropped here: its pipes close and it is killed.
  auto banner = TRY(read_worker_line(*child, settings, settings.kokoro_ready_wait, "ready line"));
  // Ended output becomes an empty string, which does not parse, so it gives the same "no banner"
  // as a stray warning line.
  auto ready = core::parse_strict(core::trim(banner.value_or("")));
  if (!ready) return core::fail("kokoro: no banner");
  // A banner that is valid JSON but no object, such as [1], becomes an empty object; the lookups
  // then find nothing and the result is "kokoro not ready: ?".
  const core::Json line = ready->is_object() ? std::move(*ready) : core::Json::object();
  if (line.value("ready", core::Json()) != true) {
    const core::Json error = line.value("error", core::Json());
    return core::fail("kokoro not ready: " + (error.is_string() ? error.get<std::string>() : std::string("?")));
  }
  // Only informative: a missing or negative load_ms is logged as 0 and does not stop the start.
  const core::Json load_ms = line.value("load_ms", core::Json());
  zun_core::log("kokoro worker up load_ms=" +
                std::to_string(load_ms.is_number_unsigned() ? load_ms.get<std::uint64_t>() : 0));
  slot = std::move(*child);
  return {};
}

// One request and its reply over the recorded worker.
core::Result<std::uint64_t> exchange(core::ChildProcess& worker, const Settings& settings, const std::string& request) {
  // A failed write returns at once, without waiting for a reply that cannot come.
  TRY(worker.write_line(request));
  auto reply = TRY(read_worker_line(worker, settings, settings.kokoro_reply_wait, "reply"));
  if (!reply) return core::fail("worker closed");
  return read_kokoro_reply(*reply);
}

}  // namespace

std::atomic<std::uint64_t> TMP_N{0};

std::string_view kokoro_worker_script() { return generated::kKokoroWorkerScript; }

// The static is built on the first call, so use during start-up does not depend on initialization
// order between source files.
core::PoisonMutex<Worker>& kokoro_worker() {
  static core::PoisonMutex<Worker> worker;
  return worker;
}

std::string kokoro_request(const fs::path& out, double speed, std::string_view text, std::string_view voice) {
  core::OrderedJson request = core::OrderedJson::object();
  request["id"] = 1;
  // JSON text must be UTF-8, so path bytes that are not become replacement characters.
  request["out"] = core::decode_lossy(out.string());
  // JSON has no form for NaN or infinity, so such a speed is sent as null.
  request["speed"] = std::isfinite(speed) ? core::OrderedJson(speed) : core::OrderedJson(nullptr);
  request["text"] = std::string(text);
  request["voice"] = std::string(voice);
  // Line breaks inside the text are escaped, which keeps a request on the single line the worker
  // reads.
  return core::dump_compact(request);
}

core::Result<std::uint64_t> read_kokoro_reply(std::string_view line) {
  auto reply = core::parse_strict(core::trim(line));
  if (!reply) return core::fail(reply.error());
  const core::Json ok = reply->is_object() ? reply->value("ok", core::Json()) : core::Json();
  // Only the JSON value true counts; the string "true" is a failure. A success with "ms":-3 or no
  // ms still succeeds, with 0.
  if (ok == true) {
    const core::Json ms = reply->value("ms", core::Json());
    return ms.is_number_unsigned() ? ms.get<std::uint64_t>() : 0;
  }
  const core::Json error = reply->is_object() ? reply->value("error", core::Json()) : core::Json();
  return core::fail(error.is_string() ? error.get<std::string>() : std::string("synth failed"));
}

core::Result<Synthesis> kokoro_synth(const Settings& settings, std::string_view text, std::string_view voice,
                                     double speed) {
  const std::uint64_t n = TMP_N.fetch_add(1);
  const fs::path scratch = TRY(core::scratch_dir());
  const fs::path wav = scratch / ("tolvekos-tts-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".wav");
  // Built once, so a retry sends the same bytes and names the same output file.
  const std::string request = kokoro_request(wav, speed, text, voice);

  auto guard = kokoro_worker().lock();
  if (!guard) return core::fail(kPoisonedLock);
  Worker& worker = **guard;
  std::string last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // TRY leaves the whole function, so a failed start is never retried. If the first exchange
    // fails and the restart fails too, the caller sees the restart's error.
    if (!worker) TRY(start_worker(worker, settings));
    auto ms = exchange(*worker, settings, request);
    if (ms) return Synthesis{wav, *ms};
    last_error = std::move(ms).error();
    // This follows an ok:false reply as well as a broken pipe. After a timeout it is essential:
    // each request has id 1 and the reply's id is not checked, so a late reply would pass for the
    // next one's.
    worker.reset();  // killed, its pipes closed, reaped on a thread of its own
  }
  return core::fail(last_error);
}

bool kokoro_files_ok() { return !zun_core::problem(zun_core::voice_dir()).has_value(); }

bool kokoro_ready() {
  return kokoro_files_ok() && zun_core::setting_str("tts", "auto") != "apple" && !zun_core::repair_busy() &&
         !zun_core::failure_text().has_value();
}

// An unmatched name is returned as a view of the caller's own characters, so those must outlive
// the result.
std::string_view kokoro_voice_for(std::string_view voice) {
  if (voice == "bright") return "af_nicole";
  if (voice == "clear") return "af_bella";
  if (voice == "warm") return "af_heart";
  if (voice == "calm") return "af_sarah";
  return voice;
}

core::Result<fs::path> situation_room_synthesize(const Settings& settings, std::string_view text) {
  if (!kokoro_ready()) return core::fail(kRoomNeedsKokoro);
  // Copied into a string within the same expression, because the view may point into the setting's
  // temporary value.
  const std::string voice(kokoro_voice_for(zun_core::setting_str("kokoroVoice", "af_heart")));
  auto done = kokoro_synth(settings, zun_core::clean_for_speech(text), voice, zun_core::setting_speed());
  if (!done) return core::fail(kRoomSynthesisFailed);
  return done->wav;
}

}  // namespace voice
