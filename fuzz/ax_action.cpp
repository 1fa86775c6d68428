// The action reader and its checks on arbitrary JSON: they answer, never crash, and an action
// that passes has the members its kind needs within their limits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "computer_use/action.h"
#include "core/json.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = core::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto action = computer_use::read_action(*value);
  if (!action || !computer_use::check_action(*action)) return 0;
  const auto& a = *action;
  auto bounded = [](const std::optional<double>& v, double limit) { return v && std::isfinite(*v) && std::fabs(*v) <= limit; };
  if (a.kind == "type" && (!a.text || a.text->empty() || core::utf16_units(*a.text) > 10000)) __builtin_trap();
  if ((a.kind == "click" || a.kind == "move" || a.kind == "drag") &&
      !(bounded(a.x, 100000) && bounded(a.y, 100000)))
    __builtin_trap();
  if (a.kind == "scroll" && !(bounded(a.delta_x, 10000) && bounded(a.delta_y, 10000))) __builtin_trap();
  if (a.kind == "open_app" && (!a.target || a.target->size() > 256)) __builtin_trap();
  if (a.kind == "key" && !a.key) __builtin_trap();
  if (a.modifiers && a.modifiers->size() > 4) __builtin_trap();
  if (a.clicks && *a.clicks != 1 && *a.clicks != 2) __builtin_trap();
  return 0;
}
