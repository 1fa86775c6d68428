/*
 * Turns element attributes into checked frames and click points, and maps seats and press methods
 * to and from their text. axFrame reads a frame, callClickCenter gives the point to click, and a
 * missing or unusable value comes back as an empty result. The functions keep no state.
 */
#include "helpers/mirelo/foreground.h"

#include <fmt/format.h>

#include <cmath>

namespace mirelo {
namespace {

// The shortest text that reads back as the same number, always with a fraction or exponent.
std::string decimal(double value) {
  std::string text = fmt::format("{}", value);
  // The n catches nan and inf, which would otherwise get a ".0"; 120 becomes "120.0" and 1e16
  // stays "1e+16".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string_view rawValue(CallAttempt attempt) { return attempt == CallAttempt::press ? "AXPress" : "HID click"; }

std::optional<CallAttempt> callAttemptOf(std::string_view raw) {
  if (raw == "AXPress") return CallAttempt::press;
  if (raw == "HID click") return CallAttempt::click;
  return std::nullopt;
}

CallAttempt seatMethod(std::string_view seat) { return seat == "dot" ? CallAttempt::click : CallAttempt::press; }

std::string frameText(const Frame& frame) {
  return "(" + decimal(frame.x) + ", " + decimal(frame.y) + ", " + decimal(frame.width) + ", " +
         decimal(frame.height) + ")";
}

std::optional<Point> callClickCenter(const Frame& frame, const Frame& window) {
  if (frame.empty()) return std::nullopt;
  const Point center = frame.center();
  if (!window.contains(center)) return std::nullopt;
  return center;
}

ElementRef axParent(const ElementRef& element) {
  if (!element) return nullptr;
  AttributeValue value = element->attribute("AXParent");
  // value is not const so that the reference can be moved out of it.
  if (auto* parent = std::get_if<ElementRef>(&value)) return std::move(*parent);
  return nullptr;
}

std::optional<Frame> axFrame(const ElementRef& element) {
  if (!element) return std::nullopt;
  const AttributeValue position = element->attribute("AXPosition");
  const AttributeValue size = element->attribute("AXSize");
  // These pointers look into position and size, so both have to stay in named variables until the
  // frame is built.
  const auto* p = std::get_if<Point>(&position);
  const auto* s = std::get_if<Size>(&size);
  if (!p || !s) return std::nullopt;
  const Frame frame{p->x, p->y, s->width, s->height};
  if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
      !std::isfinite(frame.height) || !(frame.width > 0) || !(frame.height > 0))
    return std::nullopt;
  return frame;
}

}  // namespace mirelo
