/*
 * Rebuilds the local voice's folder and reports its health. install_voice() claims the busy flag
 * and runs repair_body(), which checks disk space, takes the worker lock, ends a running worker
 * and lets repair() do the steps in order; those start their child processes through run().
 * voice_status() may run at the same time: it copies the install state and skips its import check
 * while a repair is busy. Both share the install state and the failure record, each behind its own
 * lock.
 */
#include "zun_agent/voice_runtime.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/tasks.h"
#include "core/text.h"
#include "voice/kokoro.h"
#include "voice/transcribe.h"
#include "zun_agent/ollama.h"
#include "zun_core/folders.h"
#include "zun_core/settings.h"
#include "zun_core/voice_state.h"

namespace zun_agent {
namespace {

namespace fs = std::filesystem;

// Used for the download and for the lookup after it, so the lookup asks for the version just
// installed.
constexpr const char* kPythonVersion = "3.12.12";
constexpr const char* kPackages[] = {"kokoro-onnx==0.4.9", "soundfile==0.13.1"};
constexpr const char* kModels[] = {"kokoro-v1.0.onnx", "voices-v1.0.bin"};
constexpr const char* kImportCheck = "import sys; assert sys.version_info >= (3,10); import kokoro_onnx, soundfile";
constexpr const char* kBroken = "runtime-or-packages-broken";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

void set_phase(const char* phase) { zun_core::install_state().lock_ignoring_poison()->phase = phase; }

// `inner` lies below `outer`, compared by path components; both already resolved.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps /v/runtime2/python out of /v/runtime, which a plain string prefix
  // would let in.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  // Equal paths do not count: `inner` must have at least one component left over.
  return i != inner.end();
}

core::Result<fs::path> choose_interpreter(const Settings& settings, const fs::path& folder,
                                          const std::optional<fs::path>& uv) {
  if (!uv) {
    // Whatever went wrong, the user's way out is the same.
    if (!run({.program = settings.system_python, .args = {"-c", "import sys; assert sys.version_info >= (3,10)"}},
             "Python 3.10+ check"))
      return core::fail("The system Python is too old or unavailable. Install uv (brew install uv), then repair again.");
    return fs::path(settings.system_python);
  }
  TRY(run(uv_command(*uv, folder, {"python", "install", "--no-bin", kPythonVersion}), "Local Python download"));
  const std::string found = TRY(run(
      uv_command(*uv, folder, {"python", "find", "--managed-python", "--no-python-downloads", kPythonVersion}),
      "Local Python lookup"));
  // The tool ends its answer with a newline, which must go before the text can serve as a path.
  const fs::path interpreter(std::string(core::trim(core::decode_lossy(found))));
  std::error_code ec, runtime_ec;
  // Resolving links first means that a link within runtime pointing elsewhere is judged by its
  // target.
  const fs::path real = interpreter.empty() ? fs::path() : fs::canonical(interpreter, ec);
  const fs::path runtime = fs::canonical(folder / "runtime", runtime_ec);
  // A runtime folder that cannot be resolved contains nothing.
  if (interpreter.empty() || ec || runtime_ec || !lies_inside(real, runtime))
    return core::fail("The local Python runtime is outside the voice folder. Repair stopped.");
  return interpreter;
}

core::Status remove_environment(const fs::path& venv) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link counts as present and gets removed.
  const fs::file_status status = fs::symlink_status(venv, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (!ec) {
    if (fs::is_directory(status)) {
      fs::remove_all(venv, ec);
    } else {
      // For a link this removes the link and leaves its target alone.
      fs::remove(venv, ec);
    }
  }
  if (ec) return core::fail("Could not replace the broken local voice environment");
  return {};
}

// Lower-case hex SHA-256 of the file, or nothing when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<char, 64 * 1024> buffer{};
  // The last, short read sets the end-of-file state but still counts: 70,000 bytes are hashed as
  // 65,536 and then 4,464.
  while (in) {
    in.read(buffer.data(), buffer.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  // End of file also stops the loop; only a real read error voids the digest.
  if (in.bad()) return std::nullopt;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  // 32 digest bytes give 64 digits, and sodium adds a terminating zero, hence 65 characters and
  // the pop_back() below.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

// Downloads beside the target and renames at the end, because kept() takes a non-empty file under
// the final name as a finished model. A broken download therefore stays under the .partial name.
core::Status fetch_model(const Settings& settings, const fs::path& folder, const std::string& name) {
  constexpr const char* kLabel = "Voice model download";
  // The file is loaded by the worker as it comes: never over plain HTTP, not even after a redirect.
  if (!settings.voice_model_base.starts_with("https://"))
    return core::fail(std::string(kLabel) + " could not start: the model address must begin with https://.");
  const fs::path target = folder / name;
  const fs::path partial = folder / (name + ".partial");
  // --fail turns an HTTP error such as 404 into a failed exit, so an error page is not saved as a
  // model. The two --proto options hold the first request and its redirects to HTTPS.
  TRY(run({.program = settings.curl_tool,
           .args = {"--fail", "--location", "--silent", "--show-error", "--retry", "2", "--connect-timeout", "20",
                    "--max-time", "900", "--proto", "=https", "--proto-redir", "=https", "--output", partial.string(),
                    settings.voice_model_base + name}},
          kLabel));
  if (auto expected = settings.voice_model_sha256.find(name); expected != settings.voice_model_sha256.end()) {
    // An unreadable file yields no digest, which equals no expected one, so it is refused too. The
    // expected digest may be written in capitals.
    if (file_sha256(partial) != core::to_lower(expected->second))
      return core::fail(std::string(kLabel) +
                        " failed. Check your network connection and available disk space, then try repair again.");
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) return core::fail("Could not save the voice model");
  return {};
}

bool kept(const fs::path& model) {
  std::error_code ec;
  const auto size = fs::file_size(model, ec);
  return !ec && size > 0;
}

core::OrderedJson install_record(const zun_core::InstallState& state) {
  core::OrderedJson out = core::OrderedJson::object();
  out["busy"] = state.busy;
  out["phase"] = state.phase;
  out["error"] = state.error ? core::OrderedJson(*state.error) : core::OrderedJson(nullptr);
  return out;
}

core::Result<core::OrderedJson> repair_body(const Settings& settings) {
  // Less than 9 GB free; an unmeasurable disk reads 0 and is refused too.
  if (disk_free_gb(settings) - 1 < 8) return core::fail(kNeedSpace);
  // Held until this function returns, so no synthesis can use the worker while its environment is
  // being replaced.
  auto worker = voice::kokoro_worker().lock();
  if (!worker) return core::fail(kWorkerBusy);
  // Emptying the slot makes the next synthesis start a worker from the rebuilt folder. The kill
  // comes before the wait, which could otherwise last as long as the worker does.
  if (auto running = std::exchange(**worker, std::nullopt)) {
    running->kill();
    running->wait();
    running->close_stdin();
    running->close_stdout();
  }
  const auto uv = find_uv(settings);
  zun_core::log("voice repair start");
  TRY(repair(settings, zun_core::voice_dir(), uv, voice::kokoro_worker_script()));
  // Reached only after a successful repair, so a failed one keeps the earlier failure on record.
  zun_core::voice_failure().lock_ignoring_poison()->reset();
  zun_core::log("voice repair done voice=kokoro runtime=vendored");
  core::OrderedJson out = core::OrderedJson::object();
  out["installed"] = voice::kokoro_files_ok();
  out["diskFree"] = disk_free_gb(settings);
  return out;
}

}  // namespace

core::Result<std::string> run(core::ProcessRequest request, std::string_view label) {
  request.stdin_data.reset();
  request.discard_stderr = true;
  auto out = core::run_process_detailed(request);
  // A program that never started gets its own text; a non-zero exit or a death by signal falls to
  // the one below.
  if (!out && out.error().stage == core::ProcessStage::start)
    return core::fail(std::string(label) + " could not start. Install uv (brew install uv) and try repair again.");
  if (!out || !out->success())
    return core::fail(std::string(label) +
                      " failed. Check your network connection and available disk space, then try repair again.");
  return std::move(out->out);
}

core::ProcessRequest uv_command(const fs::path& uv, const fs::path& voice_folder, std::vector<std::string> args) {
  args.insert(args.begin(), "--no-config");
  return {.program = uv.string(),
          .args = std::move(args),
          .env_changes = {{"UV_PYTHON_INSTALL_DIR", (voice_folder / "runtime").string()},
                          {"UV_PYTHON_BIN_DIR", (voice_folder / "runtime-bin").string()}}};
}

std::optional<fs::path> find_uv(const Settings& settings) {
  std::vector<fs::path> candidates(settings.uv_programs.begin(), settings.uv_programs.end());
  const char* home = std::getenv("HOME");
  candidates.emplace_back(std::string(home ? home : "") + "/.local/bin/uv");
  for (const auto& candidate : candidates) {
    // The error code keeps a missing or unreadable candidate from throwing; it just counts as not
    // found.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

core::Status repair(const Settings& settings, const fs::path& voice_folder, const std::optional<fs::path>& uv,
                    std::string_view worker_script) {
  std::error_code ec;
  // Child processes receive paths built from this one, so they must not depend on a working
  // directory.
  const fs::path folder = fs::absolute(voice_folder, ec);
  if (!ec) fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) return core::fail("Could not create the local voice folder");

  set_phase("Preparing a durable local Python runtime\u2026");
  const fs::path interpreter = TRY(choose_interpreter(settings, folder, uv));
  const fs::path venv = folder / "venv";
  const std::string venv_python = (venv / "bin/python").string();
  // Done only once an interpreter is chosen, so a failed Python download or lookup leaves the old
  // environment in place.
  TRY(remove_environment(venv));
  TRY(run({.program = interpreter.string(), .args = {"-m", "venv", "--symlinks", venv.string()}},
          "Voice environment creation"));

  set_phase("Installing local voice packages\u2026");
  // uv installs into the environment from outside, by --python; without uv, the environment's own
  // pip does it.
  core::ProcessRequest install =
      uv ? uv_command(*uv, folder, {"pip", "install", "--python", venv_python})
         : core::ProcessRequest{.program = venv_python, .args = {"-m", "pip", "install"}};
  install.args.insert(install.args.end(), std::begin(kPackages), std::end(kPackages));
  TRY(run(std::move(install), "Voice package installation"));

  set_phase("Checking local voice models\u2026");
  for (const std::string name : kModels) {
    // Models that are already there survive a repair, so a retry after a failed download fetches
    // only what is still lacking.
    if (!kept(folder / name)) TRY(fetch_model(settings, folder, name));
  }

  if (!core::replace_file(folder / "kokoro_worker.py", worker_script))
    return core::fail("Could not save the local voice worker");

  set_phase("Verifying the local voice\u2026");
  TRY(run({.program = venv_python, .args = {(folder / "kokoro_worker.py").string(), "--check"}},
          "Local voice verification"));
  // A zero exit from the check is not enough: the folder itself must also show no problem.
  if (auto code = zun_core::problem(folder)) return core::fail("Local voice verification failed: " + std::string(*code));
  set_phase("Local voice ready.");
  return {};
}

// The first lock is released before the body runs, because set_phase() and voice_status() need the
// same lock meanwhile. Busy is cleared on success, failure and exception alike; otherwise later
// repairs would be refused.
core::Result<core::OrderedJson> install_voice(const Settings& settings) {
  {
    auto state = zun_core::install_state().lock();
    if (!state) return core::fail(kPoisoned);
    if ((*state)->busy) return core::fail(kRepairRunning);
    **state = {.busy = true, .phase = "Starting local voice repair\u2026", .error = std::nullopt};
  }
  auto done = core::run_caught([&settings] { return repair_body(settings); });
  core::Result<core::OrderedJson> answer = done ? std::move(*done) : core::fail(kRepairStopped);
  auto state = zun_core::install_state().lock_ignoring_poison();
  state->busy = false;
  if (!answer) {
    state->error = answer.error();
    state->phase = "Repair failed";
  }
  return answer;
}

core::OrderedJson voice_status(const Settings& settings) {
  // A copy, so the lock is not held while the import check runs and the report shows one moment of
  // the repair.
  const zun_core::InstallState install = *zun_core::install_state().lock_ignoring_poison();
  const fs::path folder = zun_core::voice_dir();
  std::optional<std::string> problem;
  if (auto code = zun_core::problem(folder)) problem = std::string(*code);

  // During a repair the environment may be half built, and a failed import would then leave a
  // false failure on record.
  if (!problem && !install.busy) {
    auto check = core::run_process(
        {.program = (folder / "venv/bin/python").string(), .args = {"-c", kImportCheck}, .discard_output = true});
    const bool passed = check && check->success();
    auto failure = zun_core::voice_failure().lock_ignoring_poison();
    if (!passed) {
      problem = kBroken;
      *failure = kBroken;
    } else if (*failure != "synthesis-failed") {
      // Working imports disprove a broken runtime but say nothing about synthesis, so that one
      // failure stays.
      failure->reset();
    }
  }
  // Folder problems come first, then the import check, then the recorded failure.
  if (!problem) problem = zun_core::failure_text();

  core::OrderedJson out = core::OrderedJson::object();
  out["apple"] = voice::system_voice_status(*settings.voice);
  // Asked after the check above has updated the failure record, so engine and problem agree within
  // one report.
  out["engine"] = voice::kokoro_ready() ? "kokoro" : "apple";
  out["install"] = install_record(install);
  out["problem"] = problem ? core::OrderedJson(*problem) : core::OrderedJson(nullptr);
  out["settings"] = zun_core::settings_record();
  return out;
}

}  // namespace zun_agent
