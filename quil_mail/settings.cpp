#include "quil_mail/settings.h"

#include <mutex>

namespace quil_mail {
namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Settings>& current() {
  static std::shared_ptr<const Settings> s = std::make_shared<const Settings>();
  return s;
}

}  // namespace

std::shared_ptr<const Settings> settings() {
  std::lock_guard lock(settings_mutex());
  return current();
}

void set_settings(Settings replacement) {
  auto next = std::make_shared<const Settings>(std::move(replacement));
  std::lock_guard lock(settings_mutex());
  current() = std::move(next);
}

}  // namespace quil_mail
