/*
 * Plays the desktop services from memory: a test sets up elements, applications, windows, displays
 * or panels, the code under test calls the interface methods, and the test then reads back what
 * was recorded. State shared between threads sits behind a mutex or in an atomic. Callbacks given
 * by the test (action handlers, on_post, on_activate, pictures, on_panel) run after the lock is
 * released, because the mutexes are not recursive and a callback may call the same fake again. The
 * getters return copies, so a test can look through a result while other threads go on recording.
 */
#include "platform/testing/fake_desktop.h"

#include "core/png.h"

#include <algorithm>

namespace platform {

FakeAxElement::FakeAxElement(std::string label, pid_t pid) : label_(std::move(label)), pid_(pid) {}

FakeAxElement& FakeAxElement::facts(std::string role, std::string subrole, std::string title, std::string description) {
  // The table points at the by-value parameters, so each non-empty text can be moved into the
  // element. An empty one is skipped rather than stored, which means a value set earlier for that
  // attribute survives.
  std::pair<const char*, std::string*> fields[] = {
      {"AXRole", &role}, {"AXSubrole", &subrole}, {"AXTitle", &title}, {"AXDescription", &description}};
  for (auto& [name, value] : fields)
    if (!value->empty()) set(name, std::move(*value));
  return *this;
}

FakeAxElement& FakeAxElement::set(const std::string& attribute, AxValue value) {
  std::lock_guard lock(mutex_);
  values_[attribute] = std::move(value);
  return *this;
}

FakeAxElement& FakeAxElement::unset(const std::string& attribute) {
  std::lock_guard lock(mutex_);
  values_.erase(attribute);
  return *this;
}

FakeAxElement& FakeAxElement::frame(Rect r) {
  set("AXPosition", Point{r.x, r.y});
  // Position and size are ordinary stored attributes, so a test can unset either one, or make it
  // fail, without touching the other.
  return set("AXSize", AxSize{r.width, r.height});
}

// The child's lock is released before this element's lock is taken. Two element mutexes are
// therefore never held together here, and threads linking elements in opposite directions cannot
// deadlock.
FakeAxElement& FakeAxElement::add_child(const std::shared_ptr<FakeAxElement>& child) {
  {
    std::lock_guard child_lock(child->mutex_);
    // The link up is weak because children_ holds strong references; two strong links would keep
    // the tree alive for ever. This element must already be owned by a shared_ptr, as make()
    // arranges, or the link is empty and AXParent finds nothing.
    child->parent_ = weak_from_this();
  }
  std::lock_guard lock(mutex_);
  children_.push_back(child);
  return *this;
}

FakeAxElement& FakeAxElement::add_empty_child() {
  std::lock_guard lock(mutex_);
  // The null entry counts as a child: children() includes it in the count and can hand it out.
  children_.push_back(nullptr);
  return *this;
}

FakeAxElement& FakeAxElement::remove_child(const AxRef& child) {
  std::lock_guard lock(mutex_);
  // Matches by pointer and drops every equal entry, so a null argument removes the empty children.
  // The removed child keeps its link up and still answers AXParent with this element while it
  // lives.
  std::erase(children_, child);
  return *this;
}

FakeAxElement& FakeAxElement::children_unavailable() {
  std::lock_guard lock(mutex_);
  // Makes children() answer nullopt, which callers can tell from an element that has an empty
  // list.
  children_unavailable_ = true;
  return *this;
}

FakeAxElement& FakeAxElement::fail(const std::string& attribute) {
  std::lock_guard lock(mutex_);
  failing_.insert(attribute);
  return *this;
}

FakeAxElement& FakeAxElement::hang(const std::string& attribute) {
  std::lock_guard lock(mutex_);
  hanging_.insert(attribute);
  return *this;
}

FakeAxElement& FakeAxElement::set_pid(std::optional<pid_t> pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  return *this;
}

std::optional<std::chrono::milliseconds> FakeAxElement::timeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

std::vector<std::chrono::milliseconds> FakeAxElement::waited() const {
  std::lock_guard lock(mutex_);
  return waited_;
}

int FakeAxElement::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Caller holds mutex_.
bool FakeAxElement::failing(std::string_view name) {
  // Counts attribute and children reads, failed ones included. pid() and element_at() do not come
  // through here and are not counted.
  ++reads_;
  // Hanging is looked up first, so an attribute marked both ways records a wait. With a time-out
  // of 250 ms the read adds 250 ms to waited_; with none set it adds 6 seconds. No time really
  // passes.
  if (hanging_.contains(name)) {
    waited_.push_back(timeout_.value_or(std::chrono::seconds(6)));
    return true;
  }
  return failing_.contains(name);
}

AxValue FakeAxElement::attribute(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Checked before the stored values, so a failing attribute hides what set() gave it. The reader
  // gets the same monostate as for an attribute that was never set.
  if (failing(name)) return std::monostate{};
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  // Reached only when no AXParent was stored. A parent that has been destroyed, or was never
  // linked, leaves the answer at monostate.
  if (name == "AXParent")
    if (auto parent = parent_.lock()) return AxRef(parent);
  return std::monostate{};
}

std::optional<AxChildren> FakeAxElement::children(std::size_t limit) {
  std::lock_guard lock(mutex_);
  // failing() stands first so that the read is counted even when the children are unavailable.
  if (failing("AXChildren") || children_unavailable_) return std::nullopt;
  AxChildren out;
  // The count is the full number while the list is cut at the limit: five children and a limit of
  // 2 give count 5 and the first two entries. A limit above the size is capped, which keeps the
  // end iterator in range.
  out.count = children_.size();
  out.first.assign(children_.begin(), children_.begin() + static_cast<std::ptrdiff_t>(std::min(limit, children_.size())));
  return out;
}

std::optional<pid_t> FakeAxElement::pid() {
  std::lock_guard lock(mutex_);
  return pid_;
}

core::Result<AxRef> FakeAxElement::element_at(Point point) {
  std::lock_guard lock(mutex_);
  if (fail_hits_) return core::fail("hit test failed");
  // Walks from the newest area to the oldest, so an area added later covers earlier ones where
  // they overlap, like a window opened on top.
  for (auto it = hits_.rbegin(); it != hits_.rend(); ++it)
    if (it->first.contains(point)) return it->second;
  // A miss is a success holding a null reference; only fail_hit_tests() produces an error.
  return AxRef{};
}

void FakeAxElement::set_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}

void FakeAxElement::add_hit(Rect area, AxRef element) {
  std::lock_guard lock(mutex_);
  hits_.emplace_back(area, std::move(element));
}

void FakeAxElement::clear_hits() {
  std::lock_guard lock(mutex_);
  hits_.clear();
}

void FakeAxElement::fail_hit_tests(bool fail) {
  std::lock_guard lock(mutex_);
  fail_hits_ = fail;
}

// make() requires a pid, so 0 is passed and then cleared: the system-wide element belongs to no
// process and its pid() answers nullopt.
FakeAccessibility::FakeAccessibility() : system_(FakeAxElement::make("system", 0)) { system_->set_pid(std::nullopt); }

void FakeAccessibility::add_application(pid_t pid, std::shared_ptr<FakeAxElement> element) {
  std::lock_guard lock(mutex_);
  apps_[pid] = std::move(element);
}

AxRef FakeAccessibility::application(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(pid);
  return it == apps_.end() ? nullptr : it->second;
}

// Needs no lock, since system_ is not reassigned after construction. Tests can still reach the
// element through system() while this answers null.
AxRef FakeAccessibility::system_wide() { return system_available_.load() ? system_ : nullptr; }

void FakeAxActions::script(const AxRef& element, std::string action, Handler handler) {
  std::lock_guard lock(mutex_);
  // Scripts are added, not replaced, and hold the element weakly, so scripting an action does not
  // keep a removed element alive.
  scripts_.push_back({element, std::move(action), std::move(handler)});
}

std::vector<FakeAxActions::Performed> FakeAxActions::performed() const {
  std::lock_guard lock(mutex_);
  return performed_;
}

void FakeAxActions::clear() {
  std::lock_guard lock(mutex_);
  // Forgets the record only; the scripts stay in force.
  performed_.clear();
}

AxActionResult FakeAxActions::perform(AxElement& element, std::string_view action) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The latest script of the pair wins.
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it)
      if (it->action == action && it->element.lock().get() == &element) {
        // The handler is copied so that it can be called after the lock is gone, even if it
        // scripts further actions and the list reallocates.
        handler = it->handler;
        break;
      }
  }
  // An empty handler counts as no script and answers no_such_action too.
  const AxActionResult result = handler ? handler() : AxActionResult::no_such_action;
  auto* fake = dynamic_cast<FakeAxElement*>(&element);
  std::lock_guard lock(mutex_);
  // Recorded once the handler has returned, so an action performed from inside a handler appears
  // before the outer one. Elements of another class are recorded with an empty label.
  performed_.push_back({fake ? fake->label() : std::string(), std::string(action), result});
  return result;
}

void FakeWorkspace::set_frontmost(std::optional<RunningApp> app) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(app);
}

void FakeWorkspace::set_running(std::vector<RunningApp> apps) {
  std::lock_guard lock(mutex_);
  running_ = std::move(apps);
}

std::optional<RunningApp> FakeWorkspace::frontmost() {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

std::vector<RunningApp> FakeWorkspace::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

void FakeWindowList::set(std::optional<std::vector<WindowInfo>> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

std::optional<std::vector<WindowInfo>> FakeWindowList::on_screen() {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::optional<std::vector<WindowInfo>> FakeWindowList::including(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  // Keeps two answers apart: nullopt when the list cannot be asked, an empty vector when it can
  // but holds no such window.
  if (!windows_) return std::nullopt;
  std::vector<WindowInfo> out;
  for (const auto& w : *windows_)
    if (w.id == id) out.push_back(w);
  return out;
}

void FakeCursor::set(core::Result<Point, CursorError> position) {
  std::lock_guard lock(mutex_);
  position_ = std::move(position);
}

core::Result<Point, CursorError> FakeCursor::position() {
  std::lock_guard lock(mutex_);
  return position_;
}

std::vector<InputEvent> FakeInput::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeInput::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void FakeInput::refuse_code(std::uint16_t code) {
  std::lock_guard lock(mutex_);
  refused_.insert(code);
}

core::Result<void, InputError> FakeInput::check(const InputEvent& event) {
  if (unavailable_.load()) return std::unexpected(InputError::no_source);
  std::lock_guard lock(mutex_);
  // Only key events without text are refused by code; a key event that carries text passes even
  // when its code is in the set.
  if (auto* key = std::get_if<KeyEvent>(&event); key && !key->text && refused_.contains(key->code))
    return std::unexpected(InputError::cannot_make);
  return {};
}

core::Result<void, InputError> FakeInput::post(const InputEvent& event) {
  // A refused event returns here, so it is neither recorded nor passed to on_post.
  TRY(check(event));
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    // Taken under the same lock as the push, so the index belongs to this event even when several
    // threads post at once.
    index = events_.size() - 1;
  }
  if (on_post) on_post(event, index);
  return {};
}

void FakeAppLauncher::install(std::string id, std::string name, pid_t pid) {
  std::lock_guard lock(mutex_);
  apps_.push_back({std::move(id), std::move(name), pid});
}

std::vector<std::string> FakeAppLauncher::launched() const {
  std::lock_guard lock(mutex_);
  return launched_;
}

std::vector<pid_t> FakeAppLauncher::activated() const {
  std::lock_guard lock(mutex_);
  return activated_;
}

std::optional<std::string> FakeAppLauncher::find_by_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (const auto& app : apps_)
    if (app.id == id) return app.id;
  return std::nullopt;
}

std::optional<std::string> FakeAppLauncher::find_by_name(std::string_view name) {
  std::lock_guard lock(mutex_);
  // The name is only a way to the identifier, which launch() then expects as its location. With
  // duplicate names the first installed wins.
  for (const auto& app : apps_)
    if (app.name == name) return app.id;
  return std::nullopt;
}

bool FakeAppLauncher::launch(const std::string& location, std::function<void(core::Result<pid_t>)> done) {
  const auto behaviour = launch_.load();
  // A refusal leaves no trace: the location is not recorded and done is not called.
  if (behaviour == Launch::refuse) return false;
  std::optional<pid_t> pid;
  {
    std::lock_guard lock(mutex_);
    launched_.push_back(location);
    // The loop runs to the end, so among entries with the same identifier the last installed gives
    // the pid.
    for (const auto& app : apps_)
      if (app.id == location) pid = app.pid;
    if (behaviour == Launch::never_report) {
      // Keeping the callback holds whatever it captured alive, as a launch still in progress
      // would.
      unreported_.push_back(std::move(done));
      return true;
    }
  }
  // An identifier that was not installed also reports an error, yet launch() returns true because
  // the request was accepted. done runs on the calling thread before launch() returns, so callers
  // must not hold a lock that it takes.
  if (behaviour == Launch::report_error || !pid)
    done(core::fail("launch failed"));
  else
    done(*pid);
  return true;
}

bool FakeAppLauncher::activate(pid_t pid) {
  if (refuse_activate_.load()) return false;
  {
    std::lock_guard lock(mutex_);
    activated_.push_back(pid);
  }
  if (on_activate) on_activate(pid);
  return true;
}

void FakeScreenCapture::set_displays(std::vector<DisplayInfo> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeScreenCapture::set_picture(std::function<core::Result<std::string>(const Rect&)> picture) {
  std::lock_guard lock(mutex_);
  picture_ = std::move(picture);
}

std::vector<Rect> FakeScreenCapture::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::vector<DisplayInfo> FakeScreenCapture::displays() {
  std::lock_guard lock(mutex_);
  return displays_;
}

core::Result<std::string> FakeScreenCapture::capture_png(const Rect& area) {
  std::function<core::Result<std::string>(const Rect&)> picture;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the picture is made, so captures that go on to fail are listed as well.
    captured_.push_back(area);
    picture = picture_;
  }
  if (picture) return picture(area);
  core::Image image{.width = static_cast<std::uint32_t>(area.width), .height = static_cast<std::uint32_t>(area.height),
                    .channels = 3, .pixels = {}};
  // Three bytes per pixel: 10 by 4 pixels take 120 bytes, each 128. The product starts as size_t
  // so that it is not computed in 32 bits.
  image.pixels.assign(std::size_t{image.width} * image.height * 3, 128);
  return core::png_encode(image);
}

// State the indicator shares with its panels, so a panel may outlive the indicator. panels and
// actions grow together and do not shrink, which keeps the index held by each FakePanel valid for
// both.
struct FakeStopIndicator::Shared {
  std::mutex mutex;
  std::vector<Rect> screens;
  std::vector<Panel> panels;
  std::vector<std::function<void()>> actions;  // per panel; empty for strips
};

namespace {

class FakePanel final : public IndicatorPanel {
 public:
  FakePanel(std::shared_ptr<FakeStopIndicator::Shared> shared, std::size_t index)
      : shared_(std::move(shared)), index_(index) {}
  ~FakePanel() override {
    std::lock_guard lock(shared_->mutex);
    // The entry is only marked, not erased: erasing would shift the indexes of later panels and
    // lose the history.
    shared_->panels[index_].on_screen = false;
  }

 private:
  std::shared_ptr<FakeStopIndicator::Shared> shared_;
  std::size_t index_;
};

}  // namespace

FakeStopIndicator::FakeStopIndicator(core::MainQueue& queue) : queue_(queue), shared_(std::make_shared<Shared>()) {}

void FakeStopIndicator::set_screens(std::vector<Rect> screens) {
  std::lock_guard lock(shared_->mutex);
  shared_->screens = std::move(screens);
}

std::vector<FakeStopIndicator::Panel> FakeStopIndicator::panels() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->panels;
}

std::vector<FakeStopIndicator::Panel> FakeStopIndicator::on_screen() const {
  auto all = panels();
  std::erase_if(all, [](const Panel& p) { return !p.on_screen; });
  return all;
}

bool FakeStopIndicator::click() {
  std::function<void()> action;
  {
    std::lock_guard lock(shared_->mutex);
    // Without a break, the newest button still on screen wins.
    for (std::size_t i = 0; i < shared_->panels.size(); ++i)
      if (shared_->panels[i].button && shared_->panels[i].on_screen) action = shared_->actions[i];
  }
  if (!action) return false;
  // The action is a copy that runs when the queue gets to it, so it still runs if the panel is
  // destroyed in between.
  queue_.post(std::move(action));
  return true;
}

std::vector<Rect> FakeStopIndicator::screens() {
  std::lock_guard lock(shared_->mutex);
  return shared_->screens;
}

std::unique_ptr<IndicatorPanel> FakeStopIndicator::make(Panel panel, std::function<void()> on_click) {
  std::size_t index = 0;
  {
    std::lock_guard lock(shared_->mutex);
    index = shared_->panels.size();
    shared_->panels.push_back(std::move(panel));
    shared_->actions.push_back(std::move(on_click));
  }
  auto made = std::make_unique<FakePanel>(shared_, index);
  // The panel is already listed and the lock is free, so the callback may call panels() or
  // click(), though the caller does not hold the panel yet.
  if (on_panel) on_panel(index);
  return made;
}

std::unique_ptr<IndicatorPanel> FakeStopIndicator::strip(const Rect& frame) {
  // The empty action fills the strip's place and keeps actions in step with panels.
  return make(Panel{.button = false, .frame = frame, .title = {}, .on_screen = true}, {});
}

std::unique_ptr<IndicatorPanel> FakeStopIndicator::button(const Rect& frame, const std::string& title,
                                                          std::function<void()> on_click) {
  return make(Panel{.button = true, .frame = frame, .title = title, .on_screen = true}, std::move(on_click));
}

}  // namespace platform
