#pragma once
// The global shortcut through an X11 key grab on the root window. Command stands for Super
// (Mod4); each grab also takes the Caps Lock and Num Lock variants, so the chord works
// whatever those locks say. Without an X display (Wayland alone), or when another client
// holds the chord, registration fails with kHotKeysUnavailable.

#include <memory>
#include <string>

#include "platform/hotkeys.h"

namespace platform::desktop {

// `display`: an X display name; empty takes $DISPLAY. Opens its own connection and a thread
// that reads it; handlers run on that thread.
std::shared_ptr<HotKeys> x11_hotkeys(std::string display = {});

}  // namespace platform::desktop
