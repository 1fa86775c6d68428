#pragma once
// The guest seats' fixes on this desktop: an app starts from its desktop entry through GIO (no
// shell), pages open with the default browser (xdg-open, on a thread of their own so that the
// room never waits for a browser), the accessibility settings are GNOME's (there is no trust
// prompt here), and BlackHole 2ch is made as the README says: a null sink described
// "BlackHole 2ch" whose monitor the guest apps record from.

#include <memory>

#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/pulse/connection.h"

namespace platform {
class AppLauncher;
class Opener;
class SettingsPanes;
}  // namespace platform

namespace mirelo::pulse {

inline constexpr const char* kBlackHoleSinkArguments =
    "sink_name=blackhole_2ch format=float32le rate=48000 channels=2 "
    "sink_properties=\"device.description='BlackHole 2ch'\"";

std::shared_ptr<GuestFixes> desktopFixes(std::shared_ptr<platform::AppLauncher> launcher,
                                         std::shared_ptr<platform::Opener> opener,
                                         std::shared_ptr<platform::SettingsPanes> panes,
                                         std::shared_ptr<Connection> connection);

}  // namespace mirelo::pulse
