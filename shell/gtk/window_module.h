#pragma once
// The window backend as the program reaches it: one table of entry points, the same whether
// the backend is linked into the program (the window tests' build) or loaded from the module
// beside the executable, which the program does only once a display is chosen, so that a
// headless start never loads GTK, WebKitGTK and their libraries.
//
// The module holds only this folder's code: everything it calls of the shell, core and
// config is the program's own (the program exports its symbols), so there is one copy of
// every piece of process-wide state.

#include <memory>
#include <string>

#include "platform/stop_indicator.h"
#include "shell/backend.h"
#include "shell/gtk/gtk_backend.h"

namespace shell {

struct WindowModule {
  // Main thread: opens the display; false when none can be opened.
  bool (*init_display)();
  std::unique_ptr<Backend> (*make_backend)(GtkBackend::Options options);
  // Main thread: raises the window `label` of a backend this table made.
  bool (*present)(Backend& backend, const std::string& label);
  // Main thread, once init_display succeeded: computer use's Stop indicator.
  std::shared_ptr<platform::StopIndicator> (*stop_indicator)();
};

// The table of the backend linked into this program.
const WindowModule& linked_window_module();

}  // namespace shell

// The module's one entry point.
extern "C" const shell::WindowModule* tolvekos_window_module();
