/*
 * Wires the system's clocks, syslog and the desktop services into one Platform. desktopPlatform
 * makes each shared object once and hands it on: a single X11 desktop serves the guests, their
 * launcher and the fixes, and a single PulseAudio connection carries devices, engines, taps and
 * fixes. The clock also times the permission cache, so a permission query goes from
 * DesktopPermissions through a Reading to the desktop only when the last answer has aged.
 */
#include "helpers/mirelo/pulse/platform.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/time.h"
#include "helpers/mirelo/audio_file.h"
#include "helpers/mirelo/desktop/guests.h"
#include "helpers/mirelo/pulse/audio.h"
#include "helpers/mirelo/pulse/fixes.h"
#include "helpers/mirelo/pulse/guests.h"
#include "platform/accessibility.h"
#include "platform/desktop/app_launcher.h"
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
  // Setting the wall clock doesn't move this value, so intervals such as the age of a Reading are
  // measured with it and not with epochMS.
  double uptime() const override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Joins whole seconds and nanoseconds: 12 s and 500,000,000 ns give 12.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  void sleep(double seconds) override {
    // Zero or a negative duration returns at once, so callers may pass a deadline that has already
    // gone by.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

class SystemLog final : public CallLog {
 public:
  // openlog may keep the pointer instead of copying the text, so the ident must outlive all
  // logging; kLogIdent is a string literal and does.
  SystemLog() { ::openlog(kLogIdent, LOG_PID, LOG_USER); }
  void write(std::string_view line) override {
    // A string_view need not end in a null byte, which %s relies on, hence the copy into a string.
    const std::string text = kLogTag + std::string(line);
    ::syslog(LOG_NOTICE, "%s", text.c_str());  // the line is text, never a format
  }
};

// One permission, read again only once its last reading is a second old.
class Reading {
 public:
  template <class Read>
  bool get(double now, Read read) {
    // Reads when there is no value yet, when it is a second old, or when the clock has gone
    // backwards, which would otherwise keep an old value for long. Read at 10.0, the value still
    // serves at 10.975 and is renewed at 11.0. A false is kept just as long as a true.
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

// Each permission has its own Reading, so asking for one never renews the other, but they share a
// mutex: a slow read of one holds up a query for the other. The clock must not be null, as both
// queries use it unchecked.
class DesktopPermissions final : public Permissions {
 public:
  DesktopPermissions(std::shared_ptr<platform::ScreenPermissions> trust, std::shared_ptr<platform::SyntheticInput> input,
                     std::shared_ptr<Clock> clock)
      : trust_(std::move(trust)), input_(std::move(input)), clock_(std::move(clock)) {}

  bool accessibilityTrusted() override {
    std::lock_guard lock(mutex_);
    // Without a trust object the answer is false, and that is cached too.
    return trusted_.get(clock_->uptime(), [&] { return trust_ && trust_->accessibility_trusted(); });
  }
  bool eventPostingGranted() override {
    std::lock_guard lock(mutex_);
    // Asks whether a default mouse event could be posted and posts none, so the query itself
    // leaves the pointer alone. A null input counts as not granted.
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

namespace {

std::shared_ptr<GuestDesktop> guestsOn(const std::shared_ptr<platform::desktop::X11Desktop>& x11,
                                       std::shared_ptr<platform::Accessibility> accessibility,
                                       std::shared_ptr<platform::SyntheticInput> input, const Settings& settings) {
  // Copied out so that the callback below holds no reference to settings, which may be gone by the
  // time it runs. Unless a PID is set, getppid is asked at each call and so follows a change of
  // parent.
  const std::optional<std::int32_t> parent = settings.parentPID;
  return desktop::desktopGuests(
      {.accessibility = std::move(accessibility),
       .actions = platform::desktop::atspi_actions(),
       .workspace = x11,
       .launcher = platform::desktop::desktop_app_launcher(x11),
       .screens = x11,
       .input = std::move(input),
       .parentPID = [parent] { return parent.value_or(static_cast<std::int32_t>(::getppid())); },
       .maxTextCharacters = platform::desktop::kMaxTextCharacters});
}

}  // namespace

std::shared_ptr<GuestDesktop> desktopGuests(const Settings& settings) {
  auto x11 = platform::desktop::x11_desktop();
  return guestsOn(x11, platform::desktop::atspi_accessibility(x11), platform::desktop::x11_input(), settings);
}

Platform desktopPlatform(const Settings& settings) {
  auto clock = systemClock();
  auto log = systemLog();
  auto x11 = platform::desktop::x11_desktop();
  auto accessibility = platform::desktop::atspi_accessibility(x11);
  auto input = platform::desktop::x11_input();
  // Screen capture is passed as unavailable because DesktopPermissions asks this object for
  // accessibility trust alone.
  auto trust = platform::permissions_of(accessibility, platform::unavailable_screen_capture());
  auto connection = Connection::connect(settings.devices);
  return {.clock = clock,
          .log = log,
          .permissions = desktopPermissions(std::move(trust), input, clock),
          .devices = std::make_shared<PulseDevices>(connection),
          .guestApps = guestApps(x11),
          .guestDesktop = guestsOn(x11, accessibility, input, settings),
          .fixes = desktopFixes(platform::desktop::desktop_app_launcher(x11), platform::default_opener(settings.opener),
                                platform::default_settings_panes(settings.settingsPanes), connection),
          .engines = engines(connection),
          .blackHoleIO = blackHoleIO(connection),
          .taps = taps(connection),
          .files = soundFiles(),
          .recognizer = pocketSphinx(settings.recognizer, log)};
}

}  // namespace mirelo::pulse
