#pragma once
// The messages connector's outside services: the local Ollama service for drafts, the
// AppleScript runner that drives Messages and the settings panes. Production values by
// default; tests replace them for the whole process.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/applescript.h"
#include "platform/settings_panes.h"

namespace imessage {

struct Settings {
  std::string ollama_base = "http://127.0.0.1:11434";
  // Each of a draft's requests, from connecting to the last byte of the answer.
  std::chrono::milliseconds ollama_timeout{90000};
  // A larger answer counts as invalid.
  std::size_t max_ollama_answer = 8 * 1024 * 1024;
  // Null: the platform's own (on Linux, none).
  std::shared_ptr<platform::AppleScript> applescript;
  std::shared_ptr<platform::SettingsPanes> panes;

  std::shared_ptr<platform::AppleScript> applescript_runner() const;
  std::shared_ptr<platform::SettingsPanes> settings_panes() const;
};

std::shared_ptr<const Settings> settings();
void set_settings(Settings replacement);

}  // namespace imessage
