#pragma once
// Tool paths and the timing of synthetic input, waits and captures. Production values are the
// defaults; tests replace them (a fake clock whose sleep only advances it, a tool double).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace computer_use {

struct Settings {
  // The capture tool that takes over when the screen cannot be read directly.
  std::filesystem::path screencapture = "/usr/sbin/screencapture";
};

std::shared_ptr<const Settings> settings();
void set_settings(Settings value);

struct Timing {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds typed_pause{4};        // after each typed character
  int drag_steps = 40;
  std::chrono::milliseconds drag_step_pause{10};    // after each drag step
  std::chrono::milliseconds double_click_gap{60};   // between the clicks of a double click
  std::chrono::milliseconds poll{20};               // every waiting loop
  std::chrono::seconds launch_wait{10};             // a launched application's report
  std::chrono::seconds activate_wait{3};            // an activated application to come to the front
  std::chrono::seconds capture_wait{12};            // one capture method
  // Null: the real sleep and the real monotonic clock.
  std::function<void(std::chrono::milliseconds)> sleep{};
  std::function<Clock::time_point()> now{};

  void pause(std::chrono::milliseconds d) const;
  Clock::time_point clock() const;
};

std::shared_ptr<const Timing> timing();
void set_timing(Timing value);

}  // namespace computer_use
