#pragma once
// The on-screen sign that computer use is in control: panels of this program above every other
// window and on every workspace, never taking the focus. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace platform {

// One panel on screen; destroying it takes it off screen.
class IndicatorPanel {
 public:
  virtual ~IndicatorPanel() = default;
};

class StopIndicator {
 public:
  virtual ~StopIndicator() = default;
  // The screens' frames, the main display first; empty when there is no screen.
  virtual std::vector<Rect> screens() = 0;
  // A coloured strip in `frame` that clicks pass through to the windows below.
  virtual std::unique_ptr<IndicatorPanel> strip(const Rect& frame) = 0;
  // A panel filled by one button labelled `title`; a click runs `on_click` on the main thread.
  virtual std::unique_ptr<IndicatorPanel> button(const Rect& frame, const std::string& title,
                                                 std::function<void()> on_click) = 0;
};

// No screens: a session without a display.
std::shared_ptr<StopIndicator> unavailable_stop_indicator();

}  // namespace platform
