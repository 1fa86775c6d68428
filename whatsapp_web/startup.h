#pragma once
// The WhatsApp view's start-up: reads or creates its settings file, keeps its state, and starts
// the status task, which first recreates the view hidden (default bounds) when one was open at
// the last start. Called once by the setup step, on the main thread.

#include "whatsapp_web/view.h"

namespace shell {
class AppHandle;
}

namespace whatsapp_web {

void start_up(const shell::AppHandle& app, const ViewSettings& settings);

// What start_up sets as the hidden-view restorer: the view at the default bounds, not shown.
core::Status restore_hidden_view(const shell::AppHandle& app, const ViewSettings& settings);

}  // namespace whatsapp_web
