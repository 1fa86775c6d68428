#pragma once
// The helper's machine on this desktop, for the program: the system's clocks, syslog(3), the two
// permissions as the desktop answers them (accessibility trust over AT-SPI, event posting over
// XTEST), the audio devices and the room's audio on PulseAudio (devices.h, audio.h), where the
// guest apps are (guests.h) and their elements and clicks on AT-SPI and X11 (../desktop), audio
// files through libsndfile, recognition through PocketSphinx, and the fixes (fixes.h).

#include <cstdint>
#include <memory>
#include <optional>

#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/pulse/devices.h"
#include "platform/opener.h"
#include "platform/settings_panes.h"
#include "voice/recognizer/recognizer.h"

namespace platform {
class ScreenPermissions;
class SyntheticInput;
}  // namespace platform

namespace mirelo::pulse {

inline constexpr const char* kLogIdent = "com.velmarix.mirelo";
inline constexpr const char* kLogTag = "[guest-call] ";

// The wall clock, and CLOCK_MONOTONIC as the uptime.
std::shared_ptr<Clock> systemClock();

// Each line at notice level under kLogIdent, with kLogTag in front.
std::shared_ptr<CallLog> systemLog();

// Accessibility trust as `trust` answers it and event posting as `input` can check a pointer
// move; each is read again at most once a second of `clock`'s uptime, because the status report
// asks 25 times a second and every read is a round trip to a desktop service.
std::shared_ptr<Permissions> desktopPermissions(std::shared_ptr<platform::ScreenPermissions> trust,
                                                std::shared_ptr<platform::SyntheticInput> input,
                                                std::shared_ptr<Clock> clock);

struct Settings {
  DeviceSettings devices{};
  voice::RecognizerSettings recognizer{};
  // The app the call automation gives the foreground back to; the helper's parent unless set.
  std::optional<std::int32_t> parentPID{};
  // The fixes' browser and settings pages.
  platform::OpenerSettings opener{};
  platform::SettingsPanesSettings settingsPanes{};
};

// The guest apps' elements on AT-SPI and X11 (the launcher's X11 activation, XTEST clicks).
std::shared_ptr<GuestDesktop> desktopGuests(const Settings& settings = {});

Platform desktopPlatform(const Settings& settings = {});

}  // namespace mirelo::pulse
