#pragma once
// The Stop indicator on GTK 4 and X11: undecorated windows made override-redirect before they
// are mapped, so they stay above managed windows on every workspace and never take the focus.
// The strips let every click through to the windows below.

#include <memory>

#include "platform/stop_indicator.h"

namespace shell {

// Main thread, once GtkBackend::init_display succeeded. Without an X11 display (Wayland) it
// reports no screens.
std::shared_ptr<platform::StopIndicator> gtk_stop_indicator();

}  // namespace shell
