#pragma once
// A module's process-wide settings: a reader takes a snapshot that stays whole while it uses it,
// and the entry or a test replaces the value as one piece.

#include <memory>
#include <mutex>
#include <utility>

namespace core {

template <class T>
class SettingsSlot {
 public:
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(next);  // the old value is released after the lock
  }

 private:
  mutable std::mutex mutex_;  // leaf
  std::shared_ptr<const T> value_ = std::make_shared<const T>();
};

// One slot per settings type, never destroyed, so threads still running at exit may read it.
template <class T>
SettingsSlot<T>& settings_slot() {
  static auto* slot = new SettingsSlot<T>();
  return *slot;
}

}  // namespace core
