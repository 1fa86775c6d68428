#include "helpers/mirelo/pulse/platform.h"

#include <syslog.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/time.h"
#include "helpers/mirelo/audio_file.h"
#include "helpers/mirelo/pulse/audio.h"
#include "helpers/mirelo/pulse/guests.h"
#include "platform/accessibility.h"
#include "platform/desktop/atspi.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/desktop/x11_input.h"
#include "platform/input.h"
#include "platform/screen_capture.h"
#include "platform/screen_permissions.h"

namespace mirelo::pulse {
namespace {

class SystemClock final : public Clock {
 public:
  double epochMS() const override {
    return std::chrono::duration<double, std::milli>(core::system_clock().now().time_since_epoch()).count();
  }
  double uptime() const override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
};

class SystemLog final : public CallLog {
 public:
  SystemLog() { ::openlog(kLogIdent, LOG_PID, LOG_USER); }
  void write(std::string_view line) override {
    const std::string text = kLogTag + std::string(line);
    ::syslog(LOG_NOTICE, "%s", text.c_str());  // the line is text, never a format
  }
};

// One permission, read again only once its last reading is a second old.
class Reading {
 public:
  template <class Read>
  bool get(double now, Read read) {
    if (!value_ || now - readAt_ >= 1.0 || now < readAt_) {
      value_ = read();
      readAt_ = now;
    }
    return *value_;
  }

 private:
  std::optional<bool> value_;
  double readAt_ = 0;
};

class DesktopPermissions final : public Permissions {
 public:
  DesktopPermissions(std::shared_ptr<platform::ScreenPermissions> trust, std::shared_ptr<platform::SyntheticInput> input,
                     std::shared_ptr<Clock> clock)
      : trust_(std::move(trust)), input_(std::move(input)), clock_(std::move(clock)) {}

  bool accessibilityTrusted() override {
    std::lock_guard lock(mutex_);
    return trusted_.get(clock_->uptime(), [&] { return trust_ && trust_->accessibility_trusted(); });
  }
  bool eventPostingGranted() override {
    std::lock_guard lock(mutex_);
    return posting_.get(clock_->uptime(), [&] { return input_ && input_->check(platform::MouseEvent{}).has_value(); });
  }

 private:
  std::shared_ptr<platform::ScreenPermissions> trust_;
  std::shared_ptr<platform::SyntheticInput> input_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;  // a leaf; held across one desktop read
  Reading trusted_;
  Reading posting_;
};

}  // namespace

std::shared_ptr<Clock> systemClock() { return std::make_shared<SystemClock>(); }

std::shared_ptr<CallLog> systemLog() { return std::make_shared<SystemLog>(); }

std::shared_ptr<Permissions> desktopPermissions(std::shared_ptr<platform::ScreenPermissions> trust,
                                                std::shared_ptr<platform::SyntheticInput> input,
                                                std::shared_ptr<Clock> clock) {
  return std::make_shared<DesktopPermissions>(std::move(trust), std::move(input), std::move(clock));
}

Platform desktopPlatform(const Settings& settings) {
  auto clock = systemClock();
  auto log = systemLog();
  auto x11 = platform::desktop::x11_desktop();
  auto trust = platform::permissions_of(platform::desktop::atspi_accessibility(x11),
                                        platform::unavailable_screen_capture());
  auto connection = Connection::connect(settings.devices);
  return {.clock = clock,
          .log = log,
          .permissions = desktopPermissions(std::move(trust), platform::desktop::x11_input(), clock),
          .devices = std::make_shared<PulseDevices>(connection),
          .engines = engines(connection),
          .blackHoleIO = blackHoleIO(connection),
          .taps = taps(connection),
          .guests = desktopGuests(x11),
          .files = soundFiles(),
          .recognizer = pocketSphinx(settings.recognizer, log)};
}

}  // namespace mirelo::pulse
