/*
 * Makes the frame strips and the Stop button out of platform panels and keeps them in a single
 * slot that show fills and hide empties. show removes the old set first, builds the new one in a
 * local and moves it into the slot only when it is complete and the epoch is unchanged, so a
 * failure while building leaves the slot empty.
 */
#include "computer_use/overlay.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "computer_use/state.h"
#include "workspace/workspace.h"

namespace computer_use::overlay {
namespace {

struct Indicator {
  std::vector<std::unique_ptr<platform::IndicatorPanel>> panels;  // in the order they were made
};

// Main thread only.
std::optional<Indicator>& current() {
  static auto* slot = new std::optional<Indicator>();  // lives as long as the process
  return *slot;
}

// Without an app handle this is false, and show then fails with kNotMainThread.
bool on_main_thread() {
  auto app = app_handle();
  return app && app->main_queue().on_main_thread();
}

}  // namespace

std::string title() { return workspace::agent_name() + kTitleSuffix; }

// y grows downwards. For a 1440 by 900 display at 0,0 the bottom strip starts at y 896 and the
// button at x (1440 - 390) / 2 = 525.
std::vector<platform::Rect> panel_frames(const platform::Rect& d) {
  return {
      {d.x, d.y + d.height - kEdge, d.width, kEdge},
      {d.x, d.y, d.width, kEdge},
      {d.x, d.y, kEdge, d.height},
      {d.x + d.width - kEdge, d.y, kEdge, d.height},
      {d.x + (d.width - kButtonWidth) / 2, d.y + kButtonTop, kButtonWidth, kButtonHeight},
  };
}

core::Status show(std::uint64_t request_epoch, std::function<void()> on_stop) {
  if (request_epoch != epoch()) return core::fail(kCancelled);
  if (!on_main_thread()) return core::fail(kNotMainThread);
  hide();
  auto platform_indicator = services().indicator;
  const auto screens = platform_indicator->screens();
  if (screens.empty()) return core::fail(kNoMainDisplay);
  const auto frames = panel_frames(screens.front());
  Indicator made;
  // Stops one short, since the last frame belongs to the button.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) made.panels.push_back(platform_indicator->strip(frames[i]));
  made.panels.push_back(platform_indicator->button(frames.back(), title(), std::move(on_stop)));
  // A display that went away while the panels were made.
  if (std::ranges::any_of(made.panels, [](const auto& p) { return !p; })) return core::fail(kNoMainDisplay);
  if (request_epoch != epoch()) return core::fail(kCancelled);  // `made` takes its panels off screen
  current() = std::move(made);
  return {};
}

void hide() { current().reset(); }

}  // namespace computer_use::overlay
