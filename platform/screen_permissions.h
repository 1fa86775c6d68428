#pragma once
// The two system permissions computer use needs before it may act in other applications:
// Accessibility trust (inspect and drive other apps' controls) and screen capture.

#include <memory>

namespace platform {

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

// This desktop offers neither consent to the program, so the stand-in answers as a system on
// which both were withheld.
std::shared_ptr<ScreenPermissions> default_screen_permissions();

}  // namespace platform
