#include "platform/testing/fake_desktop.h"

#include <algorithm>

namespace platform {

FakeAxElement::FakeAxElement(std::string label, pid_t pid) : label_(std::move(label)), pid_(pid) {}

FakeAxElement& FakeAxElement::facts(std::string role, std::string subrole, std::string title, std::string description) {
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
  return set("AXSize", AxSize{r.width, r.height});
}

FakeAxElement& FakeAxElement::add_child(const std::shared_ptr<FakeAxElement>& child) {
  {
    std::lock_guard child_lock(child->mutex_);
    child->parent_ = weak_from_this();
  }
  std::lock_guard lock(mutex_);
  children_.push_back(child);
  return *this;
}

FakeAxElement& FakeAxElement::add_empty_child() {
  std::lock_guard lock(mutex_);
  children_.push_back(nullptr);
  return *this;
}

FakeAxElement& FakeAxElement::children_unavailable() {
  std::lock_guard lock(mutex_);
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
  ++reads_;
  if (hanging_.contains(name)) {
    waited_.push_back(timeout_.value_or(std::chrono::seconds(6)));
    return true;
  }
  return failing_.contains(name);
}

AxValue FakeAxElement::attribute(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (failing(name)) return std::monostate{};
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  if (name == "AXParent")
    if (auto parent = parent_.lock()) return AxRef(parent);
  return std::monostate{};
}

std::optional<AxChildren> FakeAxElement::children(std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (failing("AXChildren") || children_unavailable_) return std::nullopt;
  AxChildren out;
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
  for (auto it = hits_.rbegin(); it != hits_.rend(); ++it)
    if (it->first.contains(point)) return it->second;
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

void FakeAxElement::fail_hit_tests(bool fail) {
  std::lock_guard lock(mutex_);
  fail_hits_ = fail;
}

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

AxRef FakeAccessibility::system_wide() { return system_available_.load() ? system_ : nullptr; }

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

}  // namespace platform
