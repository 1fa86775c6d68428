#pragma once
// The ten WhatsApp view commands. Each answers the application's own window only (the messages
// caller check); the seven that change the view or the settings hold operation() for their whole
// work and answer "WhatsApp controls unavailable" for good once an earlier holder failed in it.

#include <string_view>
#include <vector>

#include "dispatch/command.h"
#include "whatsapp_web/view.h"

namespace whatsapp_web {

inline constexpr std::string_view kControlsUnavailable = "WhatsApp controls unavailable";
inline constexpr std::string_view kInvalidBounds = "Invalid WhatsApp bounds";
inline constexpr std::string_view kPausedForShabbat = "WhatsApp Web is paused for Shabbat";
inline constexpr std::string_view kOpenFirst = "Open WhatsApp first";
inline constexpr std::string_view kCannotReload = "Cannot reload WhatsApp";
inline constexpr std::string_view kCannotUnload = "Cannot unload WhatsApp before clearing its store";
inline constexpr std::string_view kUnloadNotConfirmed =
    "WhatsApp did not confirm unloading; disconnect was not completed";
inline constexpr std::string_view kCannotClose = "Cannot close WhatsApp before clearing its store";

// The view's rectangle in the main window, in logical points from the top-left of its content.
struct WhatsappBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Finite, x and y from 0 to 20000, width and height from 1 to 20000.
bool valid_bounds(const WhatsappBounds& bounds);

std::vector<dispatch::Command> commands(ViewSettings settings);

}  // namespace whatsapp_web

namespace shell {

// An object with exactly the four members, or an array of the four numbers in the order x, y,
// width, height.
template <>
struct FromJson<whatsapp_web::WhatsappBounds> {
  static constexpr std::string_view kind = "bounds";
  static core::Result<whatsapp_web::WhatsappBounds> read(const core::Json& v);
};

}  // namespace shell
