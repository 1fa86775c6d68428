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

class NoDesktopCapture final : public ScreenShooter {
 public:
  core::Result<bool> shoot(const ScreenArea&, const std::filesystem::path&,
                           std::optional<std::chrono::milliseconds>) override {
    return false;
  }
};

}  // namespace

std::string ScreenArea::text() const { return fmt::format("{},{},{},{}", x, y, w, h); }

std::shared_ptr<ScreenShooter> tool_shooter(std::string program) {
  return std::make_shared<ToolShooter>(std::move(program));
}

std::shared_ptr<ScreenShooter> desktop_shooter() { return std::make_shared<NoDesktopCapture>(); }

}  // namespace site_review
