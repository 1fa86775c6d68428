#pragma once
// Where the guest apps are on this desktop, for the call automation and the guest taps alike. A
// seat's app is installed when its desktop entry (appFilename: ChatGPT.desktop or
// Claude.desktop) is in one of the desktop's application folders, the first readable one
// counting; its bundle id is the entry's StartupWMClass, and it runs when an app of the desktop
// session carries that id (X11: the WM_CLASS instance of its windows). The first in the
// session's order is the one.
// And the recogniser: PocketSphinx (voice/recognizer) behind the seam, logging to `log`.

#include <memory>

#include "helpers/mirelo/platform.h"
#include "voice/recognizer/recognizer.h"

namespace platform {
class Workspace;
}  // namespace platform

namespace mirelo::pulse {

std::shared_ptr<GuestApps> guestApps(std::shared_ptr<platform::Workspace> workspace);

std::shared_ptr<SpeechRecognizer> pocketSphinx(voice::RecognizerSettings settings, std::shared_ptr<CallLog> log);

}  // namespace mirelo::pulse
