/*
 * Binds the front end's speech commands to the speech pipe. Speaking passes the text on with the
 * chosen voice and turns an exception into an error reply. Stopping works from the pipe outwards,
 * ending queued speech first and then the child processes that are still talking. In self-test
 * mode a stop does nothing, and a speak request that is not refused does nothing either.
 */
#include "voice/commands.h"

#include <signal.h>

#include "core/process.h"
#include "core/tasks.h"
#include "core/text.h"
#include "voice/kokoro.h"
#include "voice/microphone.h"
#include "voice/pipeline.h"
#include "voice/system_voices.h"
#include "zun_core/selftest.h"

namespace voice {

core::Result<bool> voice_speak(std::shared_ptr<const Settings> settings, const std::string& text,
                               const std::optional<std::string>& voice, const std::optional<std::string>& voice_id,
                               const std::optional<std::string>& backend) {
  // Comes before the self-test check, so a held microphone refuses speech in that mode too.
  if (CLAIMED.load()) return core::fail(kRoomHoldsMicrophone);
  if (zun_core::SELFTEST.load()) return true;
  log("tts start chars=" + std::to_string(core::count_scalars(text)));
  // voice wins whenever it is present, even as an empty string; voiceId counts only when voice is
  // missing.
  const std::optional<std::string> chosen = voice ? voice : voice_id;
  auto done = core::run_caught([&] { return speak_text_with_voice(settings, text, backend, chosen); });
  if (!done) return core::fail(kSynthesisStopped);
  return std::move(*done);
}

core::Result<bool> voice_stop_speaking() {
  if (zun_core::SELFTEST.load()) return true;
  stop_all();
  {
    auto cell = speak_pid::CELL().lock();
    if (!cell) return core::fail(kPoisonedLock);
    // Taking the pid out of the cell under its lock means a second stop does not signal the same
    // recorded number again.
    if (auto pid = std::exchange(**cell, std::nullopt)) core::signal_child(*pid, SIGTERM);
  }
  // Every speech child of ours, the fallback runs included; never a process by name.
  running_speech().signal_all(SIGTERM);
  return true;
}

std::vector<dispatch::Command> commands(std::shared_ptr<const Settings> settings) {
  using dispatch::arg;
  using Text = std::optional<std::string>;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command(
      "voice_speak",
      [settings](const std::string& text, const Text& voice, const Text& voice_id, const Text& backend,
                 const std::optional<bool>&) { return voice_speak(settings, text, voice, voice_id, backend); },
      arg<std::string>("text"), arg<Text>("voice"), arg<Text>("voiceId"), arg<Text>("backend"),
      arg<std::optional<bool>>("apiKeyPresent")));
  rows.push_back(dispatch::command("voice_stop_speaking", &voice_stop_speaking));
  // Both names run the same function, so a change to stopping affects barge-in as well.
  rows.push_back(dispatch::command("voice_barge_in", &voice_stop_speaking));
  return rows;
}

}  // namespace voice
