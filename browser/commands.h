#pragma once
// The browser pane commands: open, navigate, place, show and hide, query, drive and close the
// panes of the front end's "/browser" page, set the link policy and hand addresses to Chrome.
// Each answers the main web view only.

#include <string_view>
#include <vector>

#include "browser/panes.h"
#include "dispatch/command.h"
#include "shell/child_view.h"

namespace browser {

inline constexpr std::string_view kNotMainApp = "Browser controls are only available to the main app";
inline constexpr std::string_view kInvalidTab = "Invalid browser tab";
inline constexpr std::string_view kTabClosed = "Browser tab is closed";
inline constexpr std::string_view kInvalidBounds = "Invalid browser pane bounds";
inline constexpr std::string_view kNoMainWindow = "Main window is unavailable";
inline constexpr std::string_view kUnknownAction = "Unknown browser action";
inline constexpr std::string_view kCannotReadAddress = "Cannot read browser address";
inline constexpr std::string_view kStatusTimedOut = "timed out waiting on channel";
inline constexpr std::string_view kStatusDropped = "channel is empty and sending half is closed";

// A pane's rectangle in the main window, in logical points from the top-left of its content.
struct BrowserBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Finite, x and y at least 0, width and height from 1 to 20000.
bool valid_bounds(const BrowserBounds& bounds);

std::vector<dispatch::Command> commands(Settings settings);

}  // namespace browser

namespace shell {

// An object with the four members (others ignored) or an array of the four numbers in the
// order x, y, width, height.
template <>
struct FromJson<browser::BrowserBounds> {
  static constexpr std::string_view kind = "bounds";
  static core::Result<browser::BrowserBounds> read(const core::Json& v);
};

}  // namespace shell
