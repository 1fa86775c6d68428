// The stand-ins for a session without a desktop: they answer as a system would on which the
// service does not exist, never with a made-up success.

#include "platform/accessibility.h"
#include "platform/cursor.h"
#include "platform/input.h"
#include "platform/app_launcher.h"
#include "platform/screen_capture.h"
#include "platform/stop_indicator.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

#include <unistd.h>

namespace platform {
namespace {

// Gives each desktop service an implementation that holds no state and reports absence in the way
// its interface allows: a null pointer, nullopt, an empty list, false or an error value. The
// classes are local to this source, and callers get them through the factory functions at the end,
// as shared pointers to the interfaces. Code above can thus run the same path with or without a
// desktop, provided it handles these answers.
class NoAccessibility final : public Accessibility {
 public:
  AxRef application(pid_t) override { return nullptr; }
  AxRef system_wide() override { return nullptr; }
  bool usable() override { return false; }
};

class NoWorkspace final : public Workspace {
 public:
  std::optional<RunningApp> frontmost() override { return std::nullopt; }
  std::vector<RunningApp> running() override { return {}; }
  // The process exists even without a desktop, so this one answer is real.
  pid_t own_pid() override { return ::getpid(); }
};

class NoWindowList final : public WindowList {
 public:
  // An empty list would mean that the server was asked and had no windows; nullopt keeps the two
  // cases apart.
  std::optional<std::vector<WindowInfo>> on_screen() override { return std::nullopt; }
  std::optional<std::vector<WindowInfo>> including(std::uint32_t) override { return std::nullopt; }
};

class NoCursor final : public Cursor {
 public:
  core::Result<Point, CursorError> position() override { return std::unexpected(CursorError::no_source); }
};

class NoScreen final : public ScreenCapture {
 public:
  std::vector<DisplayInfo> displays() override { return {}; }
  // The rectangle is not looked at, so even an empty or off-screen one gets this same error.
  core::Result<std::string> capture_png(const Rect&) override { return core::fail(kScreenCaptureUnavailable); }
  bool allowed() override { return false; }
};

class NoInput final : public SyntheticInput {
 public:
  // check() fails just as post() does, so a caller that checks first learns of the missing source
  // before it tries to send anything.
  core::Result<void, InputError> check(const InputEvent&) override { return std::unexpected(InputError::no_source); }
  core::Result<void, InputError> post(const InputEvent&) override { return std::unexpected(InputError::no_source); }
};

class NoLauncher final : public AppLauncher {
 public:
  std::optional<std::string> find_by_id(std::string_view) override { return std::nullopt; }
  std::optional<std::string> find_by_name(std::string_view) override { return std::nullopt; }
  // The callback is dropped without being called. The false result is the only signal, so a caller
  // must not wait for the callback after it.
  bool launch(const std::string&, std::function<void(core::Result<pid_t>)>) override { return false; }
  bool activate(pid_t) override { return false; }
};

class NoIndicator final : public StopIndicator {
 public:
  std::vector<Rect> screens() override { return {}; }
  std::unique_ptr<IndicatorPanel> strip(const Rect&) override { return nullptr; }
  // The click handler is dropped too, so nothing can trigger it; callers must test the panel for
  // null before using it.
  std::unique_ptr<IndicatorPanel> button(const Rect&, const std::string&, std::function<void()>) override {
    return nullptr;
  }
};

}  // namespace

// Each call makes a new object. As these hold no state, separate instances behave alike and can be
// shared freely.
std::shared_ptr<StopIndicator> unavailable_stop_indicator() { return std::make_shared<NoIndicator>(); }
std::shared_ptr<SyntheticInput> unavailable_input() { return std::make_shared<NoInput>(); }
std::shared_ptr<AppLauncher> unavailable_launcher() { return std::make_shared<NoLauncher>(); }
std::shared_ptr<Accessibility> unavailable_accessibility() { return std::make_shared<NoAccessibility>(); }
std::shared_ptr<Workspace> unavailable_workspace() { return std::make_shared<NoWorkspace>(); }
std::shared_ptr<WindowList> unavailable_window_list() { return std::make_shared<NoWindowList>(); }
std::shared_ptr<Cursor> unavailable_cursor() { return std::make_shared<NoCursor>(); }
std::shared_ptr<ScreenCapture> unavailable_screen_capture() { return std::make_shared<NoScreen>(); }

}  // namespace platform
