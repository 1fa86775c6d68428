#include "helpers/mirelo/sim/sim.h"

#include <stdexcept>

#include "helpers/mirelo/desktop/guests.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/values.h"

namespace mirelo::sim {

double SimClock::epochMS() const {
  return std::chrono::duration<double, std::milli>(clock_->now().time_since_epoch()).count();
}

double SimClock::uptime() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }

void SimClock::sleep(double seconds) {
  if (!(seconds > 0)) return;
  {
    std::lock_guard lock(mutex_);
    slept_.push_back(seconds);
  }
  clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::vector<double> SimClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

void SimLog::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> SimLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> SimLog::containing(std::string_view part) const {
  std::vector<std::string> found;
  for (auto& line : lines())
    if (line.find(part) != std::string::npos) found.push_back(std::move(line));
  return found;
}

void SimDevices::setBlackHole(std::optional<DeviceID> device) {
  std::lock_guard lock(mutex_);
  blackHole_ = device;
}

void SimDevices::setDefaults(RoomDefaultDevices defaults) {
  std::lock_guard lock(mutex_);
  defaults_ = defaults;
}

std::optional<DeviceID> SimDevices::blackHoleDevice() {
  std::lock_guard lock(mutex_);
  return blackHole_;
}

RoomDefaultDevices SimDevices::defaultDevices() {
  std::lock_guard lock(mutex_);
  return defaults_;
}

void SimWorkspace::setRunning(std::vector<platform::RunningApp> apps) {
  std::lock_guard lock(mutex_);
  running_ = std::move(apps);
}

void SimWorkspace::addRunning(platform::RunningApp app) {
  std::lock_guard lock(mutex_);
  running_.push_back(std::move(app));
}

void SimWorkspace::removeRunning(pid_t pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const platform::RunningApp& app) { return app.pid == pid; });
}

void SimWorkspace::setFrontmost(std::optional<platform::RunningApp> app) {
  std::lock_guard lock(mutex_);
  front_ = std::move(app);
  coming_.reset();
}

void SimWorkspace::bringForward(pid_t pid) {
  std::lock_guard lock(mutex_);
  // An app already on its way keeps its time.
  if (coming_ && coming_->first.pid == pid) return;
  for (const auto& app : running_)
    if (app.pid == pid) {
      if (delay_.count() == 0) {
        front_ = app;
        coming_.reset();
      } else {
        coming_.emplace(app, clock_->now() + delay_);
      }
      return;
    }
}

void SimWorkspace::setActivationDelay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void SimWorkspace::setScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

int SimWorkspace::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::optional<platform::RunningApp> SimWorkspace::frontmost() {
  Script script;
  std::optional<platform::RunningApp> front;
  int read = 0;
  {
    std::lock_guard lock(mutex_);
    if (coming_ && clock_->now() >= coming_->second) {
      front_ = coming_->first;
      coming_.reset();
    }
    front = front_;
    read = ++reads_;
    script = script_;
  }
  return script ? script(read, std::move(front)) : front;
}

std::vector<platform::RunningApp> SimWorkspace::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

Machine::Machine()
    : manualClock(std::make_shared<core::ManualClock>(kStart)),
      clock(std::make_shared<SimClock>(manualClock)),
      log(std::make_shared<SimLog>()),
      permissions(std::make_shared<SimPermissions>()),
      devices(std::make_shared<SimDevices>()),
      accessibility(std::make_shared<platform::FakeAccessibility>()),
      actions(std::make_shared<platform::FakeAxActions>()),
      workspace(std::make_shared<SimWorkspace>(manualClock)),
      launcher(std::make_shared<platform::FakeAppLauncher>()),
      screens(std::make_shared<platform::FakeScreenCapture>()),
      input(std::make_shared<platform::FakeInput>()) {
  screens->set_displays({{1, {0, 0, 1920, 1080}, true}});
  launcher->on_activate = [workspace = workspace](pid_t pid) { workspace->bringForward(pid); };
  input->on_post = [this](const platform::InputEvent& event, std::size_t) { routeClick(event); };
  guests = desktop::desktopGuests({.accessibility = accessibility,
                                   .actions = actions,
                                   .workspace = workspace,
                                   .launcher = launcher,
                                   .screens = screens,
                                   .input = input,
                                   .parentPID = [this] { return parentPID.load(); },
                                   .guestBundle = [this](std::string_view seat) {
                                     std::lock_guard lock(mutex_);
                                     auto it = bundles_.find(seat);
                                     return it == bundles_.end() ? std::string() : it->second;
                                   }});
}

std::shared_ptr<platform::FakeAxElement> Machine::addApp(pid_t pid, std::string bundle, std::string name) {
  auto root = platform::FakeAxElement::make(name, pid);
  root->facts("AXApplication", {}, name);
  accessibility->add_application(pid, root);
  workspace->addRunning({pid, std::move(bundle), std::move(name)});
  return root;
}

std::shared_ptr<platform::FakeAxElement> Machine::addGuest(std::string_view seat, pid_t pid, std::string bundle) {
  if (bundle.empty()) {
    auto bundles = valuesOf(appBundles, seat);
    if (!bundles.empty()) bundle = std::string(bundles.back());
  }
  {
    std::lock_guard lock(mutex_);
    bundles_[std::string(seat)] = bundle;
  }
  return addApp(pid, std::move(bundle), seat == "dot" ? "ChatGPT" : "Claude");
}

std::shared_ptr<platform::FakeAxElement> Machine::addWindow(const std::shared_ptr<platform::FakeAxElement>& app,
                                                            std::string title, platform::Rect frame,
                                                            std::string subrole) {
  auto window = platform::FakeAxElement::make(title, app->pid().value_or(0));
  window->facts("AXWindow", std::move(subrole), std::move(title)).frame(frame);
  app->add_child(window);
  return window;
}

std::shared_ptr<platform::FakeAxElement> Machine::addControl(const std::shared_ptr<platform::FakeAxElement>& parent,
                                                             std::string role, std::string title,
                                                             platform::Rect frame, bool enabled) {
  auto control = platform::FakeAxElement::make(title.empty() ? role : title, parent->pid().value_or(0));
  control->facts(std::move(role), {}, std::move(title)).frame(frame).set("AXEnabled", enabled);
  parent->add_child(control);
  accessibility->add_hit(frame, control);
  return control;
}

void Machine::focus(const std::shared_ptr<platform::FakeAxElement>& app,
                    const std::shared_ptr<platform::FakeAxElement>& window) {
  if (window)
    app->set("AXFocusedWindow", platform::AxRef(window));
  else
    app->unset("AXFocusedWindow");
}

void Machine::onClick(const platform::AxRef& element, std::function<void()> reaction) {
  std::lock_guard lock(mutex_);
  reactions_.emplace_back(element, std::move(reaction));
}

std::vector<std::string> Machine::clicks() const {
  std::lock_guard lock(mutex_);
  return clicks_;
}

// A left button down and up at one point is a click on the element under it.
void Machine::routeClick(const platform::InputEvent& event) {
  const auto* mouse = std::get_if<platform::MouseEvent>(&event);
  if (!mouse || mouse->button != platform::MouseButton::left) return;
  if (mouse->type == 1) {
    std::lock_guard lock(mutex_);
    down_ = mouse->at;
    return;
  }
  if (mouse->type != 2) return;
  {
    std::lock_guard lock(mutex_);
    const bool click = down_ && *down_ == mouse->at;
    down_.reset();
    if (!click) return;
  }
  auto hit = accessibility->system()->element_at(mouse->at);
  if (!hit || !*hit) return;
  {
    std::lock_guard lock(mutex_);
    auto* fake = dynamic_cast<platform::FakeAxElement*>(hit->get());
    clicks_.push_back(fake ? fake->label() : std::string());
  }
  // The click goes to the nearest element, the hit or an ancestor, that reacts to clicks, as a
  // button's label passes its clicks on to the button.
  platform::AxRef current = *hit;
  for (int depth = 0; current && depth < 64; ++depth) {
    std::function<void()> reaction;
    {
      std::lock_guard lock(mutex_);
      for (auto it = reactions_.rbegin(); it != reactions_.rend(); ++it)
        if (it->first.lock() == current) {
          reaction = it->second;
          break;
        }
    }
    if (reaction) {
      reaction();
      return;
    }
    auto parent = current->attribute("AXParent");
    auto* up = std::get_if<platform::AxRef>(&parent);
    current = up ? *up : nullptr;
  }
}

SimRoom::SimRoom() : control(ControlQueue::manual(machine.manualClock)) {
  auto output = std::make_shared<LineOutput>([this](std::string_view bytes) {
    std::lock_guard lock(mutex_);
    written_.emplace_back(bytes);
    return true;
  });
  room = Mirelo::create(machine.platform(), control, std::move(output));
}

SimRoom::~SimRoom() { control->shutdown(); }

void SimRoom::send(const core::Json& request) {
  control->async([room = room, request] { room->request(request); });
  control->runReady();
}

void SimRoom::sendLine(std::string_view line) {
  if (auto request = requestOfLine(line)) send(*request);
}

void SimRoom::advance(std::chrono::nanoseconds by) { control->advance(by); }

void SimRoom::onQueue(std::move_only_function<void()> job) {
  if (!control->sync(std::move(job))) throw std::logic_error("SimRoom::onQueue: the job did not run");
}

std::vector<core::Json> SimRoom::take() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(written_);
  }
  std::vector<core::Json> parsed;
  for (const auto& line : lines) parsed.push_back(core::Json::parse(line));
  return parsed;
}

}  // namespace mirelo::sim
