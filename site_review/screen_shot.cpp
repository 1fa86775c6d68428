#include "site_review/screen_shot.h"

#include <fmt/format.h>

#include <utility>

#include "core/files.h"
#include "core/tasks.h"

namespace site_review {
namespace {

class DesktopShooter final : public ScreenShooter {
 public:
  explicit DesktopShooter(std::shared_ptr<platform::ScreenCapture> capture) : capture_(std::move(capture)) {}

  core::Result<bool> shoot(const ScreenArea& area, const std::filesystem::path& png,
                           std::optional<std::chrono::milliseconds> timeout) override {
    const platform::Rect rect{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.w),
                              static_cast<double>(area.h)};
    // The picture is read on the blocking pool, so a screen that stops answering costs the
    // caller no more than its time-out; a picture that comes later is dropped unwritten.
    auto picture = core::Runtime::instance().run_blocking([capture = capture_, rect] { return capture->capture_png(rect); });
    auto got = timeout ? picture.recv_for(*timeout) : picture.recv();
    if (!got || !*got) return false;
    return core::replace_file(png, **got, {.mode = 0600}).has_value();
  }

 private:
  std::shared_ptr<platform::ScreenCapture> capture_;
};

}  // namespace

std::string ScreenArea::text() const { return fmt::format("{},{},{},{}", x, y, w, h); }

std::shared_ptr<ScreenShooter> desktop_shooter(std::shared_ptr<platform::ScreenCapture> capture) {
  if (!capture) capture = platform::unavailable_screen_capture();
  return std::make_shared<DesktopShooter>(std::move(capture));
}

}  // namespace site_review
