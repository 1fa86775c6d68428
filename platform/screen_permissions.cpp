/*
 * Answers both permission questions by asking the two services on each call. Nothing is cached, so
 * a service that starts or stops being usable shows in the next answer.
 */
#include "platform/screen_permissions.h"

#include "platform/accessibility.h"
#include "platform/screen_capture.h"

namespace platform {
namespace {

class FromServices final : public ScreenPermissions {
 public:
  // Shares ownership of both services, which therefore live at least as long as this object.
  // Either pointer may be null.
  FromServices(std::shared_ptr<Accessibility> accessibility, std::shared_ptr<ScreenCapture> capture)
      : accessibility_(std::move(accessibility)), capture_(std::move(capture)) {}
  // The pointer is tested before the call, so a null service counts as permission withheld.
  bool accessibility_trusted() override { return accessibility_ && accessibility_->usable(); }
  bool screen_capture_allowed() override { return capture_ && capture_->allowed(); }

 private:
  std::shared_ptr<Accessibility> accessibility_;
  std::shared_ptr<ScreenCapture> capture_;
};

}  // namespace

std::shared_ptr<ScreenPermissions> permissions_of(std::shared_ptr<Accessibility> accessibility,
                                                  std::shared_ptr<ScreenCapture> capture) {
  return std::make_shared<FromServices>(std::move(accessibility), std::move(capture));
}

std::shared_ptr<ScreenPermissions> default_screen_permissions() {
  return permissions_of(unavailable_accessibility(), unavailable_screen_capture());
}

}  // namespace platform
