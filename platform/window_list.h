#pragma once
// The windows of the desktop session, as the window server lists them.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace platform {

struct WindowInfo {
  std::uint32_t id = 0;                // the window number
  std::optional<std::int64_t> owner{};   // process id of its application, when known
  std::optional<Rect> bounds{};          // global display points, when known
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The windows on screen, front to back, without desktop elements; nullopt when the window
  // server cannot be asked.
  virtual std::optional<std::vector<WindowInfo>> on_screen() = 0;
  // The window with that number alone (empty when there is none, on screen or not); nullopt
  // when the window server cannot be asked.
  virtual std::optional<std::vector<WindowInfo>> including(std::uint32_t id) = 0;
};

// No window server: every list is unavailable.
std::shared_ptr<WindowList> unavailable_window_list();

}  // namespace platform
