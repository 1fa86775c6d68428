#include "imessage/settings.h"

#include <mutex>

namespace imessage {
namespace {

std::mutex settings_mutex;  // leaf

std::shared_ptr<const Settings>& current() {
  static std::shared_ptr<const Settings> value = std::make_shared<const Settings>();
  return value;
}

}  // namespace

std::shared_ptr<platform::AppleScript> Settings::applescript_runner() const {
  return applescript ? applescript : platform::default_applescript();
}

std::shared_ptr<platform::SettingsPanes> Settings::settings_panes() const {
  return panes ? panes : platform::default_settings_panes();
}

std::shared_ptr<const Settings> settings() {
  std::lock_guard lock(settings_mutex);
  return current();
}

void set_settings(Settings replacement) {
  auto next = std::make_shared<const Settings>(std::move(replacement));
  std::lock_guard lock(settings_mutex);
  current() = std::move(next);
}

}  // namespace imessage
