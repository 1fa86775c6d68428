/*
 * Picks one display out of the list the capture service reports, asking for that list anew on
 * every call.
 */
#include "platform/screen_capture.h"

namespace platform {

std::optional<DisplayInfo> main_display(ScreenCapture& capture) {
  auto all = capture.displays();
  for (const auto& d : all)
    if (d.main) return d;
  // No display is marked as main, so the first one serves if there is one.
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::uint32_t> display_at(ScreenCapture& capture, Point point) {
  for (const auto& d : capture.displays())
    if (d.bounds.contains(point)) return d.id;
  return std::nullopt;
}

}  // namespace platform
