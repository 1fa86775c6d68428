#pragma once
// Where a widget's top-left lies on the X11 desktop. Kept apart from the backend because
// Xlib's headers define macros (Status, Bool) that clash with ours.

#include <gtk/gtk.h>

#include <optional>

#include "shell/window.h"

namespace shell {

// Main thread: the point of `content` (a widget inside `window`) in root-window pixels; none
// when the window is not an X11 surface (Wayland) or not mapped yet.
std::optional<DesktopPoint> x11_content_origin(GtkWindow* window, GtkWidget* content);

}  // namespace shell
