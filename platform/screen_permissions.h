#pragma once
// The two system permissions computer use needs before it may act in other applications:
// Accessibility trust (inspect and drive other apps' controls) and screen capture.

#include <memory>

namespace platform {

class Accessibility;
class ScreenCapture;

class ScreenPermissions {
 public:
  virtual ~ScreenPermissions() = default;
  // Both answer without prompting the user.
  virtual bool accessibility_trusted() = 0;
  virtual bool screen_capture_allowed() = 0;
  // Lets the system ask the user for screen capture where it can; answers whether it is
  // allowed now. Where there is no prompt, the same answer as screen_capture_allowed().
  virtual bool request_screen_capture() { return screen_capture_allowed(); }
};

// What the desktop really allows: Accessibility while the accessibility service answers and
// lists applications, screen capture while the screen's pixels can be read. Nothing asks the
// user, so there is no consent to give: without a usable service both are withheld.
std::shared_ptr<ScreenPermissions> permissions_of(std::shared_ptr<Accessibility> accessibility,
                                                  std::shared_ptr<ScreenCapture> capture);

// Over the stand-ins of a session without a desktop: both withheld.
std::shared_ptr<ScreenPermissions> default_screen_permissions();

}  // namespace platform
