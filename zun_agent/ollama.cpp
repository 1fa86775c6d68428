/*
 * Finds, starts and queries the local Ollama service, and downloads or warms up a model through
 * it. ollama_get is the base of it all: a successful answer from /api/tags is what counts as
 * running. pull_model and preload first go through ensure_ollama_blocking, which starts the
 * service if needed and waits for it, while status only looks and starts nothing. Model choice
 * always goes through pick_model, over the names the service reports. Calls block their thread,
 * for minutes in the case of a download or a warm-up.
 */
#include "zun_agent/ollama.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/http.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/text.h"
#include "core/time.h"
#include "voice/kokoro.h"
#include "workspace/workspace.h"
#include "zun_core/folders.h"
#include "zun_core/settings.h"

namespace zun_agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kProbe = 2s;
constexpr std::chrono::milliseconds kModelList = 3s;
constexpr std::chrono::milliseconds kWarmUp = 120s;
constexpr const char* kDefaultPull = "qwen3:8b";
constexpr double kMustRemainGb = 8;

constexpr const char* kNoModelYet = "No local model installed yet \u2014 tap \u201cGet a brain\u201d in Settings \u2192 your agent.";
constexpr const char* kDidNotComeUp =
    "Ollama didn\u2019t come up in 20 seconds. Open Terminal and run \u201collama serve\u201d to see why.";

// The error_code overload keeps a path that cannot be examined from throwing; it counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// One decimal, halves away from zero.
double one_decimal(double value) { return std::round(value * 10) / 10; }

// `how` is written only for a service started by this call, so its absence means it was already
// answering.
core::OrderedJson ensure_record(bool started, const std::string& how) {
  core::OrderedJson record = core::OrderedJson::object();
  record["running"] = true;
  record["started"] = started;
  if (started) record["how"] = how;
  return record;
}

std::string not_installed(const Settings& settings) {
  return "Ollama isn\u2019t installed. Install it from " + settings.download_site +
         " (or run \u201cbrew install ollama\u201d), then tap Start brain in Settings.";
}

// A tool that could not be run and one that ended with a failure look the same to the caller,
// which then falls back to another way.
bool ran_ok(const core::ProcessRequest& request) {
  auto out = core::run_process(request);
  return out && out->success();
}

// The order of the list is the order of preference.
std::optional<std::string> first_existing(const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    if (exists(path)) return path;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ollama_bin(const Settings& settings) { return first_existing(settings.ollama_programs); }

core::Result<core::Json> ollama_get(const Settings& settings, std::chrono::milliseconds timeout) {
  auto reply = core::http_send(
      {.url = settings.base_url + "/api/tags", .timeout = timeout, .max_body = settings.max_body});
  if (!reply) return core::fail(reply.error().message);
  // Tested before parsing, so an error page that happens to be JSON is not taken for a model list.
  // It also means a service answering 503 counts as not running.
  if (reply->status >= 400) return core::fail(fmt::format("HTTP status {} from {}/api/tags", reply->status, settings.base_url));
  auto json = core::parse_strict(reply->body);
  if (!json) return core::fail(json.error());
  return std::move(*json);
}

// Tolerates any shape: a wrong outer structure gives an empty list, and a malformed element is
// skipped without losing the others.
std::vector<std::string> model_names(const core::Json& tags) {
  std::vector<std::string> names;
  if (!tags.is_object()) return names;
  auto models = tags.find("models");
  if (models == tags.end() || !models->is_array()) return names;
  for (const auto& model : *models) {
    if (!model.is_object()) continue;
    auto name = model.find("name");
    if (name != model.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::vector<std::string> ollama_models(const Settings& settings) {
  auto tags = ollama_get(settings, kModelList);
  // The error is dropped here, so callers cannot tell a failed request from a service with no
  // models.
  return tags ? model_names(*tags) : std::vector<std::string>{};
}

std::optional<std::string> pick_model(const std::vector<std::string>& installed) {
  const std::string configured = zun_core::setting_str("model", "");
  if (installed.empty()) return std::nullopt;
  for (const auto& name : installed)
    if (!configured.empty() && name == configured) return configured;
  // The preference list is the outer loop, so it outranks the installed order: qwen3:8b listed
  // before qwen3:14b still gives qwen3:14b.
  for (const char* exact : {"qwen3:14b", "qwen3:8b", "qwen3:4b"})
    for (const auto& name : installed)
      if (name == exact) return name;
  // Runs only after the exact names failed, so qwen3-coder:30b, which begins with qwen3, loses to
  // an installed qwen3:4b but beats qwen2.5:7b.
  for (const char* prefix : {"qwen3", "qwen2.5", "llama3", "gemma3", "mistral"})
    for (const auto& name : installed)
      if (name.starts_with(prefix)) return name;
  return installed.front();
}

// Output that cannot be read gives 0, which pull_model treats as a full disk and so refuses the
// download.
double read_df_free_gb(std::string_view output) {
  // The views below point into this string, so it must stay alive and unchanged until the number
  // is read.
  const std::string text = core::decode_lossy(output);
  std::string_view rest = text;
  const std::size_t first_end = rest.find('\n');
  if (first_end == std::string_view::npos) return 0;
  rest.remove_prefix(first_end + 1);
  // When the second line has no newline at its end, find gives npos and substr takes all that is
  // left.
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::vector<std::string_view> fields = core::split_fields(line);
  if (fields.size() < 4) return 0;
  // A plain decimal number: digits with at most one point.
  const std::string_view available = fields[3];
  // from_chars alone would stop at the first bad character and read 12 from \"12a4\"; this check
  // refuses the whole field. Signs and exponents are refused too.
  if (available.find_first_not_of("0123456789.") != std::string_view::npos ||
      available.find_first_of("0123456789") == std::string_view::npos ||
      available.find('.') != available.rfind('.'))
    return 0;
  double kib = 0;
  std::from_chars(available.data(), available.data() + available.size(), kib);
  // 1048576 KiB make one GB of 2^30 bytes: 18350080 KiB is 17.5.
  return one_decimal(kib / 1048576.0);
}

// Without HOME the root volume is measured instead. A df that cannot be run gives 0, the same as
// no space.
double disk_free_gb(const Settings& settings) {
  const char* home = std::getenv("HOME");
  auto out = core::run_process({.program = settings.df_tool, .args = {"-k", home ? home : "/"}, .discard_stderr = true});
  return out ? read_df_free_gb(out->out) : 0;
}

// Probes first, so a running service is never started twice by one call and needs no program on
// this disk. Otherwise it picks a way to start by where the program lies, then polls until the
// service answers or start_wait is over.
core::Result<core::OrderedJson> ensure_ollama_blocking(const Settings& settings) {
  if (ollama_get(settings, kProbe)) return ensure_record(false, "");
  const auto bin = ollama_bin(settings);
  if (!bin) return core::fail(not_installed(settings));

  // \"serve\" stands until another way succeeds, so a failed open or brew falls through to running
  // the program directly.
  std::string how = "serve";
  // The test is on the path as the settings list it, with links not resolved. An app that fails to
  // open goes straight to serve; brew is not tried for it.
  if (bin->find("Ollama.app") != std::string::npos) {
    // Our own standard output may be the page's channel: the tool gets none of it.
    if (ran_ok({.program = settings.open_tool, .args = {"-ga", "Ollama"}, .discard_output = true})) how = "app";
  } else if (auto brew = first_existing(settings.brew_programs)) {
    if (ran_ok({.program = *brew, .args = {"services", "start", "ollama"}, .discard_output = true}))
      how = "brew-service";
  }
  if (how == "serve") {
    // `ollama serve` runs as long as the service does, so it is started without waiting for its
    // end; the loop below finds out whether it came up.
    auto started = core::start_reaped({.program = *bin, .args = {"serve"}});
    if (!started) {
      const auto& e = started.error();
      // A nonzero code is an operating system error and gets the system's text; with code 0 only
      // the message explains the failure.
      return core::fail("Couldn\u2019t start Ollama: " + (e.code != 0 ? core::os_error_text(e.code) : e.message));
    }
  }

  // The wait begins after the start command, so the time open or brew took counts neither against
  // start_wait nor in the logged ms.
  const auto noted = Clock::now();
  for (;;) {
    // The limit is checked only between probes. A probe begun just in time can still succeed, and
    // the call can overrun start_wait by about one probe and one interval.
    if (Clock::now() - noted >= settings.start_wait) return core::fail(kDidNotComeUp);
    if (ollama_get(settings, kProbe)) {
      zun_core::log("ollama started how=" + how + " ms=" + std::to_string(core::millis_since(noted)));
      return ensure_record(true, how);
    }
    std::this_thread::sleep_for(settings.probe_interval);
  }
}

core::OrderedJson status(const Settings& settings) {
  const bool running = ollama_get(settings, kProbe).has_value();
  // This is a second request, so the service may fail in between: running can be true beside an
  // empty model list.
  const std::vector<std::string> models = running ? ollama_models(settings) : std::vector<std::string>{};
  const auto model = pick_model(models);
  core::OrderedJson ollama = core::OrderedJson::object();
  ollama["installed"] = ollama_bin(settings).has_value();
  ollama["running"] = running;
  ollama["models"] = models;
  // The explicit null keeps the key in the record when there is no model to use.
  ollama["model"] = model ? core::OrderedJson(*model) : core::OrderedJson(nullptr);
  core::OrderedJson out = core::OrderedJson::object();
  out["ollama"] = std::move(ollama);
  out["kokoro"] = {{"installed", voice::kokoro_files_ok()}};
  out["tts"] = voice::kokoro_ready() ? "kokoro" : "apple";
  out["diskFreeGb"] = disk_free_gb(settings);
  out["zun2Installed"] = zun_core::handoff_app_installed(settings.handoff);
  out["settings"] = zun_core::settings_record();
  return out;
}

// When quoting added only the two quote marks and changed nothing inside, the bare name is used:
// qwen3:8b has 8 characters and 10 quoted. A newline is escaped, so such a name keeps its quoted
// form.
std::string name_for_log(std::string_view name) {
  const std::string quoted = core::quote_for_log(name);
  return quoted.size() == name.size() + 2 && quoted.compare(1, name.size(), name) == 0 ? std::string(name) : quoted;
}

// The checks run before anything is downloaded: the service, the free space, the program, then the
// name.
core::Result<core::OrderedJson> pull_model(const Settings& settings, const std::optional<std::string>& requested) {
  TRY(ensure_ollama_blocking(settings));
  // Only an absent name gets the default; an empty one is passed on as it is.
  const std::string name = requested.value_or(kDefaultPull);
  // A rough download size in GB from the name, tested for 14b first, then 8b, else 3.0.
  const double assumed = name.find("14b") != std::string::npos ? 9.5 : name.find("8b") != std::string::npos ? 5.5 : 3.0;
  const double free = disk_free_gb(settings);
  // Exactly 8 GB left is enough: 17.5 free for a 14b model leaves 8.0 and passes, 17.4 leaves 7.9
  // and is refused.
  if (free - assumed < kMustRemainGb)
    return core::fail(fmt::format("Only {:.1f} GB free \u2014 downloading {} (~{:.1f} GB) would leave less than {:.0f} GB. "
                                  "Free some space (Storage in System Settings), then try again.",
                                  free, name, assumed, kMustRemainGb));
  // A service that already answered proves nothing about the program: ensure_ollama_blocking then
  // returns before looking for it.
  const auto bin = ollama_bin(settings);
  if (!bin) return core::fail("Ollama isn\u2019t installed");
  // A name read as an option of the tool would be a different command.
  if (name.starts_with('-')) return core::fail("ollama pull " + name + " failed");
  zun_core::log(fmt::format("pull {} (free {} GB)", name_for_log(name), free));
  auto pulled = core::run_process({.program = *bin, .args = {"pull", name}, .discard_output = true});
  if (!pulled) return core::fail(pulled.error());
  if (!pulled->success()) return core::fail("ollama pull " + name + " failed");
  core::OrderedJson record = core::OrderedJson::object();
  record["model"] = name;
  // Measured again, so the caller sees the space after the download.
  record["diskFreeGb"] = disk_free_gb(settings);
  return record;
}

// Only the model request decides the result; the voice warm-up after it is a bonus whose failure
// is not reported.
core::Result<core::OrderedJson> preload(const Settings& settings) {
  TRY(ensure_ollama_blocking(settings));
  const auto model = pick_model(ollama_models(settings));
  if (!model) return core::fail(workspace::agent_text(kNoModelYet));

  core::OrderedJson body = core::OrderedJson::object();
  body["model"] = *model;
  body["prompt"] = "";
  // Ollama keeps the model in memory this long after the request, so the warm-up helps only a turn
  // that follows soon.
  body["keep_alive"] = kKeepAlive;
  // Asks for one JSON reply instead of a stream of lines.
  body["stream"] = false;
  // Ollama loads a model for a given context length; a later request with another num_ctx would
  // make it load again.
  body["options"] = {{"num_ctx", kDefaultNumCtx}};
  const auto noted = Clock::now();
  auto reply = core::http_send({.method = "POST",
                                .url = settings.base_url + "/api/generate",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = core::dump_compact(body),
                                .timeout = kWarmUp,
                                .max_body = settings.max_body});
  if (!reply) return core::fail(reply.error().message);
  if (reply->status >= 400)
    return core::fail(fmt::format("HTTP status {} from {}/api/generate", reply->status, settings.base_url));
  // Taken before the voice is warmed, so the returned ms covers the model alone.
  const std::uint64_t ms = core::millis_since(noted);
  zun_core::log("preload model=" + name_for_log(*model) + " ms=" + std::to_string(ms));

  if (voice::kokoro_ready()) {
    const auto warming = Clock::now();
    const std::string voice_id(voice::kokoro_voice_for(zun_core::setting_str("kokoroVoice", "af_heart")));
    if (auto warm = voice::kokoro_synth(*settings.voice, "Ready.", voice_id, zun_core::setting_speed())) {
      std::error_code ignored;
      fs::remove(warm->wav, ignored);  // only the warm worker is wanted
    }
    // Written whether or not the synthesis worked; it gives the time spent, not a success.
    zun_core::log("preload kokoro warm ms=" + std::to_string(core::millis_since(warming)));
  }
  core::OrderedJson record = core::OrderedJson::object();
  record["model"] = *model;
  record["ms"] = ms;
  return record;
}

}  // namespace zun_agent
