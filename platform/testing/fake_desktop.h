#pragma once
// In-memory stand-ins for the desktop services computer use reads (accessibility, the running
// applications, the window list, the pointer, the permissions), for tests of the code above
// them. Each is safe to use from several threads.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/main_queue.h"
#include "platform/accessibility.h"
#include "platform/cursor.h"
#include "platform/input.h"
#include "platform/app_launcher.h"
#include "platform/screen_capture.h"
#include "platform/screen_permissions.h"
#include "platform/stop_indicator.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace platform {

// One element of a made-up user interface. Attributes are what `set` stored; AXParent is the
// element that added this one as a child, unless set otherwise.
class FakeAxElement final : public AxElement, public std::enable_shared_from_this<FakeAxElement> {
 public:
  FakeAxElement(std::string label, pid_t pid);
  static std::shared_ptr<FakeAxElement> make(std::string label, pid_t pid) {
    return std::make_shared<FakeAxElement>(std::move(label), pid);
  }

  const std::string& label() const { return label_; }
  // AXRole, AXSubrole, AXTitle and AXDescription in one go (empty texts are left unset).
  FakeAxElement& facts(std::string role, std::string subrole = {}, std::string title = {}, std::string description = {});
  FakeAxElement& set(const std::string& attribute, AxValue value);
  FakeAxElement& unset(const std::string& attribute);
  FakeAxElement& frame(Rect r);  // AXPosition and AXSize
  FakeAxElement& add_child(const std::shared_ptr<FakeAxElement>& child);
  FakeAxElement& add_empty_child();
  FakeAxElement& remove_child(const AxRef& child);
  FakeAxElement& children_unavailable();
  // Reads of the attribute fail at once / wait out the element's time-out and then fail (the
  // wait is recorded, not spent).
  FakeAxElement& fail(const std::string& attribute);
  FakeAxElement& hang(const std::string& attribute);
  FakeAxElement& set_pid(std::optional<pid_t> pid);

  // The time-out given to this element, if any; and the time-outs hung reads waited out.
  std::optional<std::chrono::milliseconds> timeout() const;
  std::vector<std::chrono::milliseconds> waited() const;
  int reads() const;

  AxValue attribute(std::string_view name) override;
  std::optional<AxChildren> children(std::size_t limit) override;
  std::optional<pid_t> pid() override;
  core::Result<AxRef> element_at(Point point) override;
  void set_timeout(std::chrono::milliseconds timeout) override;
  bool same_as(const AxElement& other) const override { return this == &other; }

  // Hit tests of this element answer these, last added first; see FakeAccessibility::add_hit.
  void add_hit(Rect area, AxRef element);
  void fail_hit_tests(bool fail);
  void clear_hits();

 private:
  bool failing(std::string_view name);
  const std::string label_;
  mutable std::mutex mutex_;
  std::optional<pid_t> pid_;
  std::map<std::string, AxValue, std::less<>> values_;
  std::set<std::string, std::less<>> failing_, hanging_;
  std::vector<AxRef> children_;
  bool children_unavailable_ = false;
  std::weak_ptr<FakeAxElement> parent_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::vector<std::chrono::milliseconds> waited_;
  std::vector<std::pair<Rect, AxRef>> hits_;
  bool fail_hits_ = false;
  int reads_ = 0;
};

class FakeAccessibility final : public Accessibility {
 public:
  FakeAccessibility();
  void add_application(pid_t pid, std::shared_ptr<FakeAxElement> element);
  // What the system-wide element's AXFocusedUIElement and hit tests answer.
  const std::shared_ptr<FakeAxElement>& system() const { return system_; }
  void add_hit(Rect area, AxRef element) { system_->add_hit(area, std::move(element)); }
  void set_usable(bool usable) { usable_.store(usable); }
  void set_system_wide_available(bool available) { system_available_.store(available); }

  AxRef application(pid_t pid) override;
  AxRef system_wide() override;
  bool usable() override { return usable_.load(); }

 private:
  std::mutex mutex_;
  std::map<pid_t, std::shared_ptr<FakeAxElement>> apps_;
  std::shared_ptr<FakeAxElement> system_;
  std::atomic<bool> usable_{true};
  std::atomic<bool> system_available_{true};
};

// Actions as scripted per element and action name; an unscripted action answers
// no_such_action. Handlers run outside the fake's lock, so they may change the elements (a press
// that opens a window, say). Every call is recorded with the element's label.
class FakeAxActions final : public AxActions {
 public:
  using Handler = std::function<AxActionResult()>;
  struct Performed {
    std::string label;
    std::string action;
    AxActionResult result = AxActionResult::done;
    bool operator==(const Performed&) const = default;
  };
  void script(const AxRef& element, std::string action, Handler handler);
  std::vector<Performed> performed() const;
  void clear();

  AxActionResult perform(AxElement& element, std::string_view action) override;

 private:
  struct Script {
    std::weak_ptr<AxElement> element;
    std::string action;
    Handler handler;
  };
  mutable std::mutex mutex_;
  std::vector<Script> scripts_;
  std::vector<Performed> performed_;
};

class FakeWorkspace final : public Workspace {
 public:
  explicit FakeWorkspace(pid_t own = 4242) : own_(own) {}
  void set_frontmost(std::optional<RunningApp> app);
  void set_running(std::vector<RunningApp> apps);

  std::optional<RunningApp> frontmost() override;
  std::vector<RunningApp> running() override;
  pid_t own_pid() override { return own_; }

 private:
  std::mutex mutex_;
  const pid_t own_;
  std::optional<RunningApp> frontmost_;
  std::vector<RunningApp> running_;
};

class FakeWindowList final : public WindowList {
 public:
  // The windows on screen (nullopt: the window server cannot be asked); `including` answers
  // from the same list.
  void set(std::optional<std::vector<WindowInfo>> windows);
  std::optional<std::vector<WindowInfo>> on_screen() override;
  std::optional<std::vector<WindowInfo>> including(std::uint32_t id) override;

 private:
  std::mutex mutex_;
  std::optional<std::vector<WindowInfo>> windows_ = std::vector<WindowInfo>{};
};

class FakeCursor final : public Cursor {
 public:
  void set(core::Result<Point, CursorError> position);
  core::Result<Point, CursorError> position() override;

 private:
  std::mutex mutex_;
  core::Result<Point, CursorError> position_ = Point{0, 0};
};

class FakePermissions final : public ScreenPermissions {
 public:
  std::atomic<bool> accessibility{true};
  std::atomic<bool> capture{true};
  bool accessibility_trusted() override { return accessibility.load(); }
  bool screen_capture_allowed() override { return capture.load(); }
};

// Records what was posted. `on_post` runs after each event is recorded (outside the fake's
// lock), for tests that stop computer use at a chosen event.
class FakeInput final : public SyntheticInput {
 public:
  std::vector<InputEvent> events() const;
  void clear();
  int restores() const { return restores_.load(); }
  // Key events with this code cannot be made.
  void refuse_code(std::uint16_t code);
  void set_unavailable(bool unavailable) { unavailable_.store(unavailable); }
  std::function<void(const InputEvent&, std::size_t index)> on_post;

  core::Result<void, InputError> check(const InputEvent& event) override;
  core::Result<void, InputError> post(const InputEvent& event) override;
  void restore() override { restores_.fetch_add(1); }

 private:
  mutable std::mutex mutex_;
  std::vector<InputEvent> events_;
  std::set<std::uint16_t> refused_;
  std::atomic<bool> unavailable_{false};
  std::atomic<int> restores_{0};
};

class FakeAppLauncher final : public AppLauncher {
 public:
  enum class Launch { report_pid, report_error, never_report, refuse };
  // An installed application: its identifier, its name and the pid a launch reports.
  void install(std::string id, std::string name, pid_t pid);
  void set_launch(Launch behaviour) { launch_.store(behaviour); }
  // Called with the pid on each activation that is not refused; refusals answer false.
  std::function<void(pid_t)> on_activate;
  void refuse_activation(bool refuse) { refuse_activate_.store(refuse); }

  std::vector<std::string> launched() const;
  std::vector<pid_t> activated() const;

  std::optional<std::string> find_by_id(std::string_view id) override;
  std::optional<std::string> find_by_name(std::string_view name) override;
  bool launch(const std::string& location, std::function<void(core::Result<pid_t>)> done) override;
  bool activate(pid_t pid) override;

 private:
  struct App {
    std::string id, name;
    pid_t pid;
  };
  mutable std::mutex mutex_;
  std::vector<App> apps_;
  std::vector<std::string> launched_;
  std::vector<pid_t> activated_;
  std::vector<std::function<void(core::Result<pid_t>)>> unreported_;
  std::atomic<Launch> launch_{Launch::report_pid};
  std::atomic<bool> refuse_activate_{false};
};

// Displays as set; a capture answers `picture(area)` (by default a mid-grey RGB PNG of the
// area's whole-pixel size) or fails with the set text.
class FakeScreenCapture final : public ScreenCapture {
 public:
  void set_displays(std::vector<DisplayInfo> displays);
  void set_picture(std::function<core::Result<std::string>(const Rect&)> picture);
  std::vector<Rect> captured() const;

  std::vector<DisplayInfo> displays() override;
  core::Result<std::string> capture_png(const Rect& area) override;
  bool allowed() override { return true; }

 private:
  mutable std::mutex mutex_;
  std::vector<DisplayInfo> displays_;
  std::function<core::Result<std::string>(const Rect&)> picture_;
  std::vector<Rect> captured_;
};

// Records every panel made and whether it is still on screen. A click goes to the main-thread
// queue, as a window system delivers it. `on_panel` runs after each panel is made.
class FakeStopIndicator final : public StopIndicator {
 public:
  struct Panel {
    bool button = false;
    Rect frame{};
    std::string title;
    bool on_screen = true;
  };
  explicit FakeStopIndicator(core::MainQueue& queue = core::MainQueue::instance());
  void set_screens(std::vector<Rect> screens);
  std::vector<Panel> panels() const;
  std::vector<Panel> on_screen() const;
  // Posts the action of the button on screen; false when none is shown.
  bool click();
  std::function<void(std::size_t index)> on_panel;

  std::vector<Rect> screens() override;
  std::unique_ptr<IndicatorPanel> strip(const Rect& frame) override;
  std::unique_ptr<IndicatorPanel> button(const Rect& frame, const std::string& title,
                                         std::function<void()> on_click) override;

  struct Shared;

 private:
  std::unique_ptr<IndicatorPanel> make(Panel panel, std::function<void()> on_click);
  core::MainQueue& queue_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
