#pragma once
// The helper's guest apps over platform/'s interfaces (see README.md for what the desktop maps
// and how).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "helpers/mirelo/platform.h"
#include "platform/accessibility.h"
#include "platform/app_launcher.h"
#include "platform/input.h"
#include "platform/screen_capture.h"
#include "platform/workspace.h"

namespace mirelo::desktop {

struct DesktopServices {
  std::shared_ptr<platform::Accessibility> accessibility{};
  std::shared_ptr<platform::AxActions> actions{};
  std::shared_ptr<platform::Workspace> workspace{};
  std::shared_ptr<platform::AppLauncher> launcher{};   // activation
  std::shared_ptr<platform::ScreenCapture> screens{};  // displays
  std::shared_ptr<platform::SyntheticInput> input{};
  std::function<std::int32_t()> parentPID{};
  std::size_t maxChildren = 512;
  std::size_t maxTextCharacters = 4096;
  // Elements looked at below the focused window for its menu bar.
  std::size_t menuBarSearch = 256;
};

std::shared_ptr<GuestDesktop> desktopGuests(DesktopServices services);

// The workspace's app as the helper sees it (the desktop knows no bundle versions).
RunningApp runningOf(const platform::RunningApp& app);

}  // namespace mirelo::desktop
