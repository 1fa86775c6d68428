#pragma once
// The mechanics of pressing a guest's control: frames and displays, making an app frontmost
// and confirming that it stays so, checking that the control under a point is the expected
// element of the expected process, and one press as "AXPress" or as a HID click.
//
// The rules are also stated here as templates with the platform passed in (stable foreground,
// retries, hit ownership, the click, the start sequence); the live operations on
// CallAutomation keep the same counts, limits and order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/platform.h"

namespace mirelo {

// How one control was operated.
enum class CallAttempt { press, click };
// "AXPress", "HID click".
std::string_view rawValue(CallAttempt attempt);
std::optional<CallAttempt> callAttemptOf(std::string_view raw);
// "dot" is clicked, every other seat pressed.
CallAttempt seatMethod(std::string_view seat);

inline constexpr int kForegroundPolls = 27;
inline constexpr int kStableForegroundPolls = 5;
inline constexpr int kForegroundTries = 3;
inline constexpr double kForegroundPause = 0.075;
inline constexpr double kPrepareSettle = 0.25;
// The hit element and up to 31 ancestors.
inline constexpr int kHitChain = 32;

// "(120.0, 40.0, 80.0, 24.0)".
std::string frameText(const Frame& frame);

// The frame's centre when the window frame contains it.
std::optional<Point> callClickCenter(const Frame& frame, const Frame& window);

// `setFrontmost` answers a code; then up to 27 checks of `isFrontmost` (26 `pause`s between
// them), five true answers in a row making it stable. A non-zero code gives (code, false) with
// no check.
template <class SetFrontmost, class IsFrontmost, class Pause>
std::pair<int, bool> requestStableForeground(SetFrontmost&& setFrontmost, IsFrontmost&& isFrontmost, Pause&& pause) {
  if (const int code = setFrontmost(); code != kAXSuccess) return {code, false};
  int inRow = isFrontmost() ? 1 : 0;
  for (int poll = 1; poll < kForegroundPolls; ++poll) {
    pause();
    inRow = isFrontmost() ? inRow + 1 : 0;
    if (inRow == kStableForegroundPolls) return {kAXSuccess, true};
  }
  return {kAXSuccess, false};
}

// `attempt(0)`, then `prepare(i)` and `attempt(i)` for i from 1, until one is true or
// `attempts` were made; 0 attempts call nothing.
template <class Prepare, class Attempt>
bool retryForeground(int attempts, Prepare&& prepare, Attempt&& attempt) {
  if (attempts <= 0) return false;
  if (attempt(0)) return true;
  for (int i = 1; i < attempts; ++i) {
    prepare(i);
    if (attempt(i)) return true;
  }
  return false;
}

// Whether `element` is the hit or one of its first 31 ancestors, the hit belonging to `pid`.
template <class E, class ParentOf, class Same = std::equal_to<>>
bool ownsHit(const E& element, const std::optional<E>& hit, std::int32_t pid, std::int32_t hitPID, ParentOf&& parent,
             Same&& same = {}) {
  if (pid != hitPID) return false;
  std::optional<E> current = hit;
  for (int compared = 0; current && compared < kHitChain; ++compared) {
    if (same(*current, element)) return true;
    current = parent(*current);
  }
  return false;
}

// A left click at the frame's centre, when the window holds it and `maySend` allows: the down
// event and then the up event, both with click state 1, handed to `post`.
template <class MaySend, class Post>
bool sendCallClick(const Frame& frame, const Frame& window, MaySend&& maySend, Post&& post) {
  const std::optional<Point> center = callClickCenter(frame, window);
  if (!center) return false;
  MouseEvent down{MouseEventType::leftMouseDown, *center, 0};
  MouseEvent up{MouseEventType::leftMouseUp, *center, 0};
  if (!maySend()) return false;
  down.clickState = up.clickState = 1;
  post(down);
  post(up);
  return true;
}

// Expose the conversation, activate the app, resolve the target, dispatch the seat's method
// on it; the first failure ends the sequence. `resolve` answers a RoomResult of the target.
template <class Expose, class Activate, class Resolve, class Dispatch>
std::invoke_result_t<Resolve&> startWindow(std::string_view seat, Expose&& exposeConversation, Activate&& activate,
                                           Resolve&& resolve, Dispatch&& dispatch) {
  if (auto exposed = exposeConversation(); !exposed) return std::unexpected(exposed.error());
  if (auto active = activate(); !active) return std::unexpected(active.error());
  auto target = resolve();
  if (!target) return target;
  if (auto sent = dispatch(*target, seatMethod(seat)); !sent) return std::unexpected(sent.error());
  return target;
}

template <class Activate, class Resolve, class Dispatch>
std::invoke_result_t<Resolve&> startWindow(std::string_view seat, Activate&& activate, Resolve&& resolve,
                                           Dispatch&& dispatch) {
  return startWindow(seat, [] { return RoomResult<>{}; }, activate, resolve, dispatch);
}

// ---- Live elements ----

// "AXParent" when it is an element.
ElementRef axParent(const ElementRef& element);
// "AXPosition" and "AXSize", all four finite and both sides above 0.
std::optional<Frame> axFrame(const ElementRef& element);

}  // namespace mirelo
