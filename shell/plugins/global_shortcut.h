#pragma once
// "global-shortcut": system-wide shortcuts that the program itself registers (the page may
// not). Built with none registered and one handler for the events of all of them.

#include <functional>
#include <memory>

#include "platform/hotkeys.h"
#include "shell/app.h"
#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr const char* kGlobalShortcutName = "global-shortcut";

// Called on the main thread for every press and release of a registered shortcut.
using GlobalShortcutHandler = std::function<void(AppHandle&, const platform::Shortcut&, platform::KeyState)>;

class GlobalShortcutPlugin final : public Plugin {
 public:
  GlobalShortcutPlugin(std::shared_ptr<platform::HotKeys> hotkeys, GlobalShortcutHandler handler);
  // Gives back every shortcut it registered; no event reaches the handler afterwards.
  ~GlobalShortcutPlugin() override;

  std::string name() const override;
  core::Status start(AppHandle& app) override;
  // Every command is refused: pages never register global shortcuts.
  void invoke(AppHandle& app, std::string_view command, Invoke& call) override;

  // Claims `shortcut` with the system, on the main thread: inline when called there, else
  // posted there and waited for without a time limit. Fails before start, when the main
  // thread has stopped, when the shortcut is registered already, or when the system refuses.
  core::Status register_shortcut(platform::Shortcut shortcut);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace shell::plugins
