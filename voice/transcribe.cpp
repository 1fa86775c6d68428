/*
 * Chooses a speech engine for each request by looking at what is installed, and turns audio files
 * or raw bytes into text. Bytes first become a uniquely named scratch file, whose path then goes
 * through the same sidecar-then-whisper choice as any other. Errors travel as core::Result, and
 * TRY returns them to the caller at once.
 */
#include "voice/transcribe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/os_error.h"
#include "core/scratch.h"
#include "core/time.h"
#include "voice/kokoro.h"
#include "voice/sidecar.h"

namespace voice {
namespace fs = std::filesystem;

void to_json(core::OrderedJson& out, const SelvaneStatus& status) {
  out = core::OrderedJson::object();
  out["stt"] = status.stt;
  out["tts"] = status.tts;
  out["wake"] = status.wake;
  out["conversationReady"] = status.conversation_ready;
  out["detail"] = status.detail;
}

SelvaneStatus engine_status(const Settings& settings) {
  SelvaneStatus status;
  // Same precedence as transcribe_file: with both a sidecar and whisper-cli present, the sidecar
  // is named.
  if (sidecar_path(settings))
    status.stt = "apple-speech-sidecar";
  else if (which("whisper-cli") || which("whisper"))
    status.stt = "whisper.cpp";
  else
    status.stt = "fixture";
  status.tts = kokoro_ready() ? "kokoro" : "avspeech-say";
  if (which("porcupine_demo_mic"))
    status.wake = "porcupine";
  else if (which("openWakeWord"))
    status.wake = "openWakeWord";
  else
    status.wake = "fixture";
  status.detail = "stt=" + status.stt + " tts=" + status.tts + " wake=" + status.wake;
  return status;
}

core::Json system_voice_status(const Settings& settings) {
  if (auto sidecar = sidecar_path(settings))
    if (auto voices = sidecar_voices(*sidecar)) return std::move(*voices);
  return {{"styles", core::Json::object()}, {"naturalDownloaded", false}, {"unavailable", true}};
}

core::Result<std::string> transcribe_file(const Settings& settings, std::string path) {
  if (path.starts_with('-')) path = "./" + path;
  // TRY leaves with the error, while an empty optional falls through to whisper. An empty
  // transcript still fills the optional and is returned.
  if (auto sidecar = sidecar_path(settings))
    if (auto text = TRY(sidecar_transcribe(*sidecar, path))) return std::move(*text);
  return whisper_transcribe(path);
}

core::Result<fs::path> new_scratch_file(std::string_view prefix, std::string_view bytes) {
  const fs::path folder = TRY(core::scratch_dir());
  const std::string stamp = std::string(prefix) + std::to_string(core::unix_millis(core::system_clock().now()));
  fs::path path;
  int fd = -1;
  // Calls within one millisecond would share the stamped name; a count keeps them apart.
  for (int n = 0; fd < 0; ++n) {
    path = folder / (stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ".wav");
    // O_EXCL checks and claims the name in one step, so two processes cannot both get it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a taken name earns another try, and the 10,001st (n = 10,000) is the last.
    if (fd < 0 && (errno != EEXIST || n == 10'000)) return core::fail(core::os_error_text(errno));
  }
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      // Kept because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return core::fail(core::os_error_text(e));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Closing can report a delayed write error, so the file is not handed out then.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return core::fail(core::os_error_text(e));
  }
  return path;
}

core::Result<std::string> transcribe_bytes(const Settings& settings, const std::vector<std::uint8_t>& bytes) {
  const fs::path file = TRY(new_scratch_file(
      "tolvekos-bytes-", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  auto text = TRY(transcribe_file(settings, file.string()));
  std::error_code ignored;
  fs::remove(file, ignored);
  return text;
}

}  // namespace voice
