#pragma once
// Synthetic input on X11 through the XTEST extension (xcb). Virtual key codes map to keysyms,
// then to the server's keycodes; X takes modifier state from the keys held down, so event flags
// are not needed. A typed character uses its keysym (Latin-1 as itself, else 0x01000000 plus
// the code point) on the key that carries it, with that level's modifier keys pressed around it
// (Shift for the second level, the ISO_Level3_Shift key for the third and fourth), so the
// mapping every client holds stays as it is. Only a character no key carries gets one of the
// keycodes without symbols bound to it; a binding is never changed while its key is down or
// soon after its release (clients look keys up in their own copy of the mapping, refreshed only
// when they handle the key), and restore() gives them all back. A release goes to the keycode
// that was pressed. Buttons 1 and 3; the wheel is buttons 4/5 (vertical) and 6/7 (horizontal),
// one click per kPixelsPerWheelClick, at least one and at most kMaxWheelClicks per event.

#include <memory>
#include <string>

#include "platform/input.h"

namespace platform::desktop {

inline constexpr int kPixelsPerWheelClick = 40;
inline constexpr long long kMaxWheelClicks = 250;

class X11Input final : public SyntheticInput {
 public:
  // `display` empty: the DISPLAY of the environment at first use.
  explicit X11Input(std::string display = {});
  ~X11Input() override;

  core::Result<void, InputError> check(const InputEvent& event) override;
  core::Result<void, InputError> post(const InputEvent& event) override;
  void restore() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

std::shared_ptr<X11Input> x11_input(std::string display = {});

}  // namespace platform::desktop
