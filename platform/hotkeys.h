#pragma once
// System-wide keyboard shortcuts: a key chord that reaches the program even while another
// application has the keyboard focus.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace platform {

// A set of modifier keys, combined with |.
enum class Modifiers : std::uint8_t {
  none = 0,
  command = 1 << 0,  // Command on macOS, Super elsewhere
  shift = 1 << 1,
  option = 1 << 2,  // Option on macOS, Alt elsewhere
  control = 1 << 3,
  function = 1 << 4,
};

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// Physical keys, independent of the keyboard layout.
enum class Key : std::uint16_t {
  escape,
};

// A shortcut is its exact modifier set together with its key: Command+Shift+Escape is a
// different shortcut from Command+Escape.
struct Shortcut {
  Modifiers modifiers = Modifiers::none;
  Key key = Key::escape;

  // Command alone with Escape: stops computer use from anywhere.
  static constexpr Shortcut global_stop() { return {Modifiers::command, Key::escape}; }

  friend constexpr bool operator==(const Shortcut&, const Shortcut&) = default;
};

// "Command+Shift+Escape": for error texts and logs.
std::string to_string(const Shortcut& shortcut);

// The macOS hot-key service takes the global Stop shortcut as virtual key code 0x35 (the
// physical Escape key) with the Command modifier mask (0x0100).
inline constexpr std::uint32_t kMacVirtualKeyEscape = 0x35;
inline constexpr std::uint32_t kMacCommandModifierMask = 0x0100;

enum class KeyState { pressed, released };

using ShortcutHandler = std::function<void(const Shortcut&, KeyState)>;

class HotKeys {
 public:
  virtual ~HotKeys() = default;
  // Claims the shortcut system-wide; `on_event` then receives its presses and releases, on
  // whatever thread the system delivers them.
  virtual core::Status register_shortcut(Shortcut shortcut, ShortcutHandler on_event) = 0;
  // After it returns, `on_event` of that registration is not called again.
  virtual core::Status unregister(Shortcut shortcut) = 0;
};

inline constexpr const char* kHotKeysUnavailable = "global shortcuts are unavailable on this display";

// No global grab exists here yet, so every registration fails with kHotKeysUnavailable.
std::shared_ptr<HotKeys> default_hotkeys();

}  // namespace platform
