#include "platform/screen_permissions.h"

namespace platform {
namespace {

class Withheld final : public ScreenPermissions {
 public:
  bool accessibility_trusted() override { return false; }
  bool screen_capture_allowed() override { return false; }
};

}  // namespace

std::shared_ptr<ScreenPermissions> default_screen_permissions() { return std::make_shared<Withheld>(); }

}  // namespace platform
