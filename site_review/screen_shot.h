#pragma once
// Pictures of an area of the desktop written as PNG files: the seam under the review
// captures' screen mode and the region snapshots, on this desktop's own capture (X11 here).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/screen_capture.h"

namespace site_review {

// An area of the desktop in points, from its top-left corner.
struct ScreenArea {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;

  // "X,Y,W,H": the four decimal integers joined by commas, without spaces.
  std::string text() const;
};

class ScreenShooter {
 public:
  virtual ~ScreenShooter() = default;
  // Writes a PNG of `area` to `png`. An error only when the shooter could not be started or
  // watched; otherwise whether it succeeded. A failed or timed-out attempt may leave a partial
  // file, which the caller removes. Without a time-out it waits as long as the shot takes.
  virtual core::Result<bool> shoot(const ScreenArea& area, const std::filesystem::path& png,
                                   std::optional<std::chrono::milliseconds> timeout) = 0;
};

// The desktop's own screen through `capture` (the X11 root window here). A capture that fails
// (no screen among them) or does not answer within the time-out counts as a shot that did not
// succeed; nothing is written then.
std::shared_ptr<ScreenShooter> desktop_shooter(std::shared_ptr<platform::ScreenCapture> capture);

}  // namespace site_review
