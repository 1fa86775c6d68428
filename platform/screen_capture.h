#pragma once
// Pictures of the screen: the displays and their bounds, and an area of the screen as it is
// now, as PNG bytes. Used by computer use's screenshots and the site review's captures.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/geometry.h"

namespace platform {

struct DisplayInfo {
  std::uint32_t id = 0;
  Rect bounds;  // global display points
  bool main = false;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Every display, the main one first; empty when there is no screen.
  virtual std::vector<DisplayInfo> displays() = 0;
  // The pixels of `area` (global display points, cut to whole pixels) as an RGB PNG. Parts of
  // the area outside every display are black. An area of more pixels than a PNG may hold to be
  // read back (core::kMaxPngPixels) fails. Fails with a text saying what went wrong.
  virtual core::Result<std::string> capture_png(const Rect& area) = 0;
  // The pixels of the root window can be read: the program may take screenshots.
  virtual bool allowed() = 0;
};

// The main display of `capture`, or nullopt when there is no screen.
std::optional<DisplayInfo> main_display(ScreenCapture& capture);
// The id of the first display whose bounds contain the point; nullopt when none.
std::optional<std::uint32_t> display_at(ScreenCapture& capture, Point point);

inline constexpr const char* kScreenCaptureUnavailable = "screen capture is unavailable on this display";

// No screen: no displays, every capture fails with kScreenCaptureUnavailable.
std::shared_ptr<ScreenCapture> unavailable_screen_capture();

}  // namespace platform
