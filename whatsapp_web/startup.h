#pragma once
// The WhatsApp view's start-up: reads or creates its settings file, keeps its state, and starts
// the status task. Called once by the setup step, on the main thread.

namespace shell {
class AppHandle;
}

namespace whatsapp_web {

void start_up(const shell::AppHandle& app);

}  // namespace whatsapp_web
