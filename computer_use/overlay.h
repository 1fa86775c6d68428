#pragma once
// The Stop indicator: a thin frame around the main display and, near its top, a button naming
// the agent that stops computer use. Everything here runs on the main thread, the only thread
// that touches the indicator; shows and hides run in the order they were posted.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/geometry.h"

namespace computer_use::overlay {

inline constexpr const char* kCancelled = "indicator request cancelled";
inline constexpr const char* kNotMainThread = "indicator must run on main thread";
inline constexpr const char* kNoMainDisplay = "main display unavailable";
inline constexpr const char* kTitleSuffix = " is using your Mac · Stop (⌘⎋)";
inline constexpr double kEdge = 4;
inline constexpr double kButtonWidth = 390;
inline constexpr double kButtonHeight = 38;
inline constexpr double kButtonTop = 38;  // below the display's top

// The agent's name and kTitleSuffix, read afresh.
std::string title();

// The five panels for a display's frame, in the order they are made: the bottom, top, left and
// right strips, then the button.
std::vector<platform::Rect> panel_frames(const platform::Rect& display);

// Replaces the indicator by a new one on the main display, for the trust request of `epoch`;
// a stop that began meanwhile leaves nothing on screen. Its button calls `on_stop`.
core::Status show(std::uint64_t epoch, std::function<void()> on_stop);
// Takes the indicator off screen, if there is one.
void hide();

}  // namespace computer_use::overlay
