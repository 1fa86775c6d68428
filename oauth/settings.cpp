#include "oauth/settings.h"

#include <mutex>

namespace oauth {
namespace {

std::mutex settings_mutex;  // leaf

std::shared_ptr<const Settings>& current() {
  static std::shared_ptr<const Settings> value = std::make_shared<const Settings>();
  return value;
}

}  // namespace

std::shared_ptr<const Settings> settings() {
  std::lock_guard lock(settings_mutex);
  return current();
}

void set_settings(Settings replacement) {
  auto next = std::make_shared<const Settings>(std::move(replacement));
  std::lock_guard lock(settings_mutex);
  current() = std::move(next);
}

std::uint64_t now_seconds(const Settings& s) {
  const core::Clock& clock = s.clock ? *s.clock : core::system_clock();
  const auto seconds = core::unix_seconds(clock.now());
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace oauth
