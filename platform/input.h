#pragma once
// Synthetic keyboard, mouse and scroll-wheel input posted to the desktop session, as if the user
// had typed, clicked or scrolled.
//
// Keys are named by the virtual key codes computer use speaks (the code of the key "a" is 0,
// Return 36, Command 55, ...); a key event with text types that text instead, whatever its code.
// Mouse event types: moved 5; left down 1, up 2, dragged 6; right down 3, up 4, dragged 7.
// Event flags travel with each key event for desktops that take modifier state from them;
// others take it from the keys held down.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"
#include "platform/geometry.h"

namespace platform {

enum class MouseButton { left, right };

struct KeyEvent {
  std::uint16_t code = 0;
  bool down = true;
  std::uint64_t flags = 0;
  std::optional<std::string> text{};  // one character, UTF-8
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct MouseEvent {
  int type = 5;
  MouseButton button = MouseButton::left;
  std::int64_t click_state = 0;
  Point at{};
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// Pixel deltas; positive vertical scrolls up, positive horizontal scrolls left.
struct ScrollEvent {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  std::optional<Point> at{};  // nullopt: wherever the pointer is
  friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};

using InputEvent = std::variant<KeyEvent, MouseEvent, ScrollEvent>;

enum class InputError {
  no_source,    // the input system cannot be reached
  cannot_make,  // this event cannot be expressed (a key without a symbol, say)
};

class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  // Whether the event can be posted; nothing is sent.
  virtual core::Result<void, InputError> check(const InputEvent& event) = 0;
  // Sends the event; it reaches the application that would get the real one.
  virtual core::Result<void, InputError> post(const InputEvent& event) = 0;
  // Undoes any temporary change made to type a character (a key bound for it); called once no
  // key is held any more.
  virtual void restore() {}
};

// No input system: every event fails with no_source.
std::shared_ptr<SyntheticInput> unavailable_input();

}  // namespace platform
