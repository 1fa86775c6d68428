#pragma once
// The program's entry: picks the window backend and the platform services, then hands
// everything to app::run.
//
// With a display (DISPLAY or WAYLAND_DISPLAY that GTK can open) the program runs in a desktop
// window and is one instance per user: a second launch hands its deep links to the running one
// and ends, before it opens the display. Without a display the page is standard input and
// output.

#include <functional>

#include "shell/gtk/gtk_backend.h"

namespace shell {
struct WindowModule;
}

namespace app {

struct EntryOptions {
  // Called once a display is chosen: the window backend, or null (with the reason on
  // standard error) when there is none, and the program runs headless.
  std::function<const shell::WindowModule*()> window;
  // The window backend's test settings (a page script, a proxy, a trusted certificate), called
  // once a display is chosen. Only the window tests' own build of the program sets it.
  std::function<shell::GtkBackend::Options()> window_options;
};

int program_main(int argc, char** argv, const EntryOptions& entry);

}  // namespace app
