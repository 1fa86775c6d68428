#pragma once
// The X11 desktop session through xcb: which application is in front and which run (their
// top-level windows), the window list, the pointer, and pictures of the screen (GetImage on the
// root window, displays from RandR monitors). One connection, opened on first use and again
// after it broke; without a display every answer is "unavailable".
//
// Coordinates are the root window's: origin at its top left, y downwards. Applications are
// told apart by the owner of their top-level windows: the process id from the X-Resource
// extension, else _NET_WM_PID; the bundle id is the WM_CLASS instance and the name the desktop
// entry's Name (GIO), else the WM_CLASS class.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cursor.h"
#include "platform/screen_capture.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace platform::desktop {

class X11Desktop : public Workspace, public WindowList, public Cursor, public ScreenCapture {
 public:
  // `display` empty: the DISPLAY of the environment at first use.
  explicit X11Desktop(std::string display = {});
  ~X11Desktop() override;

  std::optional<RunningApp> frontmost() override;
  std::vector<RunningApp> running() override;
  pid_t own_pid() override;

  std::optional<std::vector<WindowInfo>> on_screen() override;
  std::optional<std::vector<WindowInfo>> including(std::uint32_t id) override;

  core::Result<Point, CursorError> position() override;

  std::vector<DisplayInfo> displays() override;
  core::Result<std::string> capture_png(const Rect& area) override;
  bool allowed() override;

  // Raises the topmost top-level of the process and gives it the input focus: through the
  // window manager (_NET_ACTIVE_WINDOW) when one runs, else directly. False when it has none.
  bool activate(pid_t pid);

  // The process owning the topmost viewable top-level window at the point (root
  // coordinates); nullopt when none or unknown.
  std::optional<pid_t> owner_at(Point point);

  struct Connection;

 private:
  std::shared_ptr<Connection> connection();
  const std::string display_;
  std::shared_ptr<Connection> conn_;
  struct Lock;
  std::unique_ptr<Lock> lock_;
};

std::shared_ptr<X11Desktop> x11_desktop(std::string display = {});

}  // namespace platform::desktop
