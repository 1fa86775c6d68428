/*
 * Builds the table that ties speech-input command names to the functions behind them. Each row
 * holds a name, a callable and descriptors for the arguments it takes. Rows that need the settings
 * capture their own shared pointer to them, while the flag and conversation rows work without any.
 */
#include "voice/input_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "voice/hearing.h"
#include "voice/listen.h"
#include "voice/transcribe.h"

namespace voice {

// The rows outlive this call, so each lambda copies the shared pointer instead of referring to the
// parameter. The pointer is dereferenced when a command runs and must not be null.
std::vector<dispatch::Command> input_commands(std::shared_ptr<const Settings> settings) {
  using dispatch::arg;
  using Seconds = std::optional<std::uint64_t>;
  using Unused = std::optional<std::string>;
  // The arg entries of a row follow the order and types of its callable's parameters. Unused marks
  // arguments that are accepted but left unnamed and ignored.
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command(
      "voice_listen_turn", [settings](const Seconds& max) { return listen_turn(*settings, max); },
      arg<Seconds>("maxSeconds")));
  rows.push_back(dispatch::command(
      "voice_listen_once", [settings](const Seconds& s) { return listen_once(*settings, s); }, arg<Seconds>("seconds")));
  // The backend has no effect: this is a one-shot listen with the seconds fixed at 4.
  rows.push_back(dispatch::command(
      "voice_transcribe_once", [settings](const Unused&) { return listen_once(*settings, 4); },
      arg<Unused>("backend")));
  rows.push_back(dispatch::command(
      "voice_conversation_turn", [settings](const Seconds& s) { return conversation_turn(*settings, s); },
      arg<Seconds>("seconds")));
  rows.push_back(dispatch::command(
      "voice_start_conversation", [](const Unused&) { return start_conversation(); }, arg<Unused>("engine")));
  rows.push_back(dispatch::command("voice_end_conversation", &end_conversation));
  rows.push_back(dispatch::command(
      "voice_arm_wake", [](const Unused&) { return set_wake_armed(true); }, arg<Unused>("phrase")));
  rows.push_back(dispatch::command("voice_disarm_wake", [] { return set_wake_armed(false); }));
  rows.push_back(dispatch::command("voice_wake_armed", &wake_is_armed));
  // Both arguments are ignored, so this has the same effect as voice_arm_wake.
  rows.push_back(dispatch::command(
      "voice_test_wake_word", [](const Unused&, const Unused&) { return set_wake_armed(true); },
      arg<Unused>("wakeWord"), arg<Unused>("backend")));
  // All three arguments are dropped, so pushToTalk true, false or absent starts listening the same
  // way.
  rows.push_back(dispatch::command(
      "voice_start_listening",
      [](const std::optional<bool>&, const Unused&, const Unused&) { return start_listening(); },
      arg<std::optional<bool>>("pushToTalk"), arg<Unused>("wakeWord"), arg<Unused>("backend")));
  rows.push_back(dispatch::command("voice_stop_listening", &stop_listening));
  rows.push_back(dispatch::command("voice_last_partial", &last_heard));
  rows.push_back(dispatch::command("voice_request_mic", [settings] { return request_mic(*settings); }));
  rows.push_back(dispatch::command(
      "voice_transcribe_file", [settings](const std::string& path) { return transcribe_file(*settings, path); },
      arg<std::string>("path")));
  rows.push_back(dispatch::command(
      "voice_transcribe_bytes",
      [settings](const std::vector<std::uint8_t>& bytes) { return transcribe_bytes(*settings, bytes); },
      arg<std::vector<std::uint8_t>>("bytes")));
  rows.push_back(dispatch::command("voice_engine_status", [settings] { return engine_status(*settings); }));
  rows.push_back(dispatch::command(
      "zun_selftest_hear", [settings](const std::string& phrase) { return selftest_hear(*settings, phrase); },
      arg<std::string>("phrase")));
  return rows;
}

}  // namespace voice
