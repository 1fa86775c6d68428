#include "site_review/screen_shot.h"

#include <fmt/format.h>

#include <utility>

#include "site_review/tool_run.h"

namespace site_review {
namespace {

class ToolShooter final : public ScreenShooter {
 public:
  explicit ToolShooter(std::string program) : program_(std::move(program)) {}

  core::Result<bool> shoot(const ScreenArea& area, const std::filesystem::path& png,
                           std::optional<std::chrono::milliseconds> timeout) override {
    auto out = TRY(detail::run_tool({.program = program_,
                                     .args = {"-x", "-t", "png", "-R", area.text(), png.string()},
                                     .timeout = timeout}));
    return out.success();
  }

 private:
  std::string program_;
};

class DesktopShooter final : public ScreenShooter {
 public:
  explicit DesktopShooter(std::shared_ptr<platform::ScreenCapture> capture) : capture_(std::move(capture)) {}

  core::Result<bool> shoot(const ScreenArea& area, const std::filesystem::path& png,
                           std::optional<std::chrono::milliseconds>) override {
    const platform::Rect rect{static_cast<double>(area.x), static_cast<double>(area.y), static_cast<double>(area.w),
                              static_cast<double>(area.h)};
    return platform::capture_to_file(*capture_, rect, png).has_value();
  }

 private:
  std::shared_ptr<platform::ScreenCapture> capture_;
};

}  // namespace

std::string ScreenArea::text() const { return fmt::format("{},{},{},{}", x, y, w, h); }

std::shared_ptr<ScreenShooter> tool_shooter(std::string program) {
  return std::make_shared<ToolShooter>(std::move(program));
}

std::shared_ptr<ScreenShooter> desktop_shooter(std::shared_ptr<platform::ScreenCapture> capture) {
  if (!capture) capture = platform::unavailable_screen_capture();
  return std::make_shared<DesktopShooter>(std::move(capture));
}

}  // namespace site_review
