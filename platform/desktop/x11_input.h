#pragma once
// Synthetic input on X11 through the XTEST extension (xcb). Virtual key codes map to keysyms,
// then to the server's keycodes; X takes modifier state from the keys held down, so event flags
// are not needed. A typed character uses its keysym (Latin-1 as itself, else 0x01000000 plus
// the code point); when no keycode carries it unshifted, one of the keycodes without symbols is
// bound to it and keeps that binding until restore(), which gives them all back (clients look
// keys up in their own copy of the mapping, refreshed only when they handle the key). Buttons 1 and 3; the wheel
// is buttons 4/5 (vertical) and 6/7 (horizontal), one click per kPixelsPerWheelClick, at least one
// and at most kMaxWheelClicks per event.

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
