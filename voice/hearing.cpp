/*
 * Turns a phrase into audio with the system voice, transcribes that audio and returns the text
 * with the time taken. Outside self-test mode it refuses before touching any file. Past that gate,
 * failures travel inside the returned text, so a caller must read the text to tell a transcript
 * from a failure.
 */
#include "voice/hearing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/json.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/scratch.h"
#include "core/text.h"
#include "voice/transcribe.h"
#include "zun_core/folders.h"
#include "zun_core/selftest.h"

namespace voice {
namespace fs = std::filesystem;

namespace {

// The hearing file, made (never through a link) so that the renderer only ever writes our own.
core::Result<fs::path> hearing_file() {
  const fs::path path = TRY(core::scratch_dir()) / ("tolvekos-selftest-" + std::to_string(::getpid()) + ".aiff");
  // With no O_EXCL, a second hearing in the same process reopens the file the first one made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  ::close(fd);
  return path;
}

}  // namespace

void to_json(core::OrderedJson& out, const Hearing& hearing) {
  out = core::OrderedJson::object();
  out["heard"] = hearing.heard;
  out["sttMs"] = hearing.stt_ms;
}

core::Result<Hearing> selftest_hear(const Settings& settings, std::string_view phrase) {
  if (!zun_core::SELFTEST.load()) return core::fail(kNotSelftest);
  Hearing hearing;
  auto file = hearing_file();
  if (!file) {
    // No transcription ran, so stt_ms stays 0.
    hearing.heard = "(stt failed: " + file.error() + ")";
  } else {
    // Whatever the renderer does, the transcription below tells.
    if (auto renderer = core::ChildProcess::start(settings.speech->render(settings.hearing_voice, phrase, file->string())))
      renderer->wait();
    // The clock starts after the renderer has been waited for, so rendering time never counts.
    const auto started = std::chrono::steady_clock::now();
    auto text = transcribe_file(settings, file->string());
    hearing.stt_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    hearing.heard = text ? std::move(*text) : "(stt failed: " + text.error() + ")";
  }
  zun_core::log("selftest heard=" + core::quote_for_log(hearing.heard) + " stt_ms=" + std::to_string(hearing.stt_ms));
  return hearing;
}

}  // namespace voice
