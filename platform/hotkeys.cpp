/*
 * Supplies a shortcut service that refuses each request with one fixed error, and the readable
 * form of a shortcut.
 */
#include "platform/hotkeys.h"

#include <utility>

namespace platform {
namespace {

class Unavailable final : public HotKeys {
 public:
  core::Status register_shortcut(Shortcut, ShortcutHandler) override { return core::fail(kHotKeysUnavailable); }
  core::Status unregister(Shortcut) override { return core::fail(kHotKeysUnavailable); }
};

bool has(Modifiers set, Modifiers one) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(one)) != 0;
}

}  // namespace

std::string to_string(const Shortcut& shortcut) {
  // The order of this table sets the order in the text, however the set was combined: shift |
  // command still gives "Command+Shift+Escape".
  static constexpr std::pair<Modifiers, const char*> kNames[] = {
      {Modifiers::command, "Command"}, {Modifiers::shift, "Shift"},     {Modifiers::option, "Option"},
      {Modifiers::control, "Control"}, {Modifiers::function, "Function"},
  };
  std::string text;
  for (const auto& [modifier, name] : kNames)
    if (has(shortcut.modifiers, modifier)) text.append(name).append("+");
  // Each key needs a case here; without one the text would stop after the modifiers' last "+".
  switch (shortcut.key) {
    case Key::escape:
      text += "Escape";
      break;
  }
  return text;
}

std::shared_ptr<HotKeys> default_hotkeys() { return std::make_shared<Unavailable>(); }

}  // namespace platform
