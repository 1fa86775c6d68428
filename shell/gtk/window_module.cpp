/*
 * Fills the table of functions through which the program reaches the GTK backend, and exports it
 * under an unmangled C name that can be looked up in a loaded module.
 */
#include "shell/gtk/window_module.h"

#include <utility>

#include "shell/gtk/stop_indicator.h"

namespace shell {
namespace {

bool init_display() { return GtkBackend::init_display(); }

std::unique_ptr<Backend> make_backend(GtkBackend::Options options) {
  return std::make_unique<GtkBackend>(std::move(options));
}

// The cast is unchecked: the backend must come from make_backend above.
bool present(Backend& backend, const std::string& label) { return static_cast<GtkBackend&>(backend).present(label); }

}  // namespace

const WindowModule& linked_window_module() {
  static const WindowModule table{&init_display, &make_backend, &present, &gtk_stop_indicator};
  return table;
}

}  // namespace shell

extern "C" const shell::WindowModule* tolvekos_window_module() { return &shell::linked_window_module(); }
