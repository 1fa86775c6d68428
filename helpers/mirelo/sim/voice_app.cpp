/*
 * Stands in for a guest app and for the room that calls it, so that calls can be run step by step
 * on a scripted machine. VoiceApp keeps either a start control or an end and mute pair under its
 * composer, and operating a control moves it from one state to the other. CallSim numbers each
 * request it sends, moves the clock in 10 ms steps and keeps the replies that carry an id, so a
 * reply can be looked up long after its request.
 */
#include "helpers/mirelo/sim/voice_app.h"

#include "helpers/mirelo/labels.h"

namespace mirelo::sim {
namespace {

// Inside the window, apart, so that a click on one never lands on another; "claude" sits 900
// points to the right of "dot", so both fit side by side on the display.
constexpr platform::Rect kWindowFrame{100, 100, 800, 600};
// Across, the controls span 600 to 640, 500 to 540 and 700 to 740; down, 640 to 670, above the
// window's bottom edge at 700.
constexpr platform::Rect kStartFrame{600, 640, 40, 30};
constexpr platform::Rect kEndFrame{500, 640, 40, 30};
constexpr platform::Rect kMuteFrame{700, 640, 40, 30};

// Window and controls must both go through this, or the controls would fall outside their window:
// for "claude" the start control moves from x 600 to 1500 and the window from 100 to 1000.
platform::Rect placed(platform::Rect frame, std::string_view seat) {
  if (seat != "dot") frame.x += 900;
  return frame;
}

// A label that isn't empty must begin with a lower-case ASCII letter, because the shift is plain
// arithmetic: 'e' is 101 - 97 + 65 = 69, 'E'.
std::string visible(std::string_view label) {
  std::string text(label);
  if (!text.empty()) text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

// The body reads the member seat, since seatName has been moved from. The machine is held by
// reference and must outlive the app.
VoiceApp::VoiceApp(Machine& machine, std::string seatName, pid_t appPID, std::string bundle)
    : seat(std::move(seatName)), pid(appPID), machine_(machine) {
  app = machine.addGuest(seat, pid, bundle);
  window = machine.addWindow(app, seat == "dot" ? "ChatGPT" : "Claude", placed(kWindowFrame, seat));
  machine.focus(app, window);
  composer = platform::FakeAxElement::make("Composer", pid);
  composer->facts("AXGroup", {}, "Composer");
  window->add_child(composer);
  // The bundle id comes from the workspace's entry, as the argument may be empty. The audio
  // process takes the pid as its id, which recordFrom relies on.
  for (const auto& running : machine.workspace->running())
    if (running.pid == pid) machine.taps->setProcesses(pid, {{static_cast<ProcessID>(pid), running.bundle_id}});
  recordFrom({Machine::kBlackHole});
  goIdle();
}

void VoiceApp::recordFrom(std::vector<DeviceID> devices) {
  machine_.taps->setInputs(static_cast<ProcessID>(pid), std::move(devices));
}

// The handler keeps this and a reference to the caller's counter member, so the app must stay
// alive, and in place, as long as its controls can be operated.
void VoiceApp::operated(const std::shared_ptr<platform::FakeAxElement>& control, void (VoiceApp::*then)(), int& count) {
  auto react = [this, then, &count] {
    ++count;
    (this->*then)();
  };
  machine_.onClick(control, react);
  machine_.actions->script(control, "AXPress", [react] {
    react();
    return platform::AxActionResult::done;
  });
}

// Safe to repeat: with an end control already there, no second pair is added. The mute control
// gets no handler.
void VoiceApp::goLive() {
  if (start) composer->remove_child(start);
  start = nullptr;
  if (end) return;
  end = machine_.addControl(composer, "AXButton", visible(endLabel(seat)), placed(kEndFrame, seat));
  mute = machine_.addControl(composer, "AXButton", "Mute microphone", placed(kMuteFrame, seat));
  operated(end, &VoiceApp::ended, endPresses);
}

// The press is already counted by now, so endPresses grows even when the app ignores it. Calling
// goIdle() directly ends the session whatever ignoreEnd says.
void VoiceApp::ended() {
  if (!ignoreEnd) goIdle();
}

void VoiceApp::goIdle() {
  // Goes through the members' addresses so that the members themselves become null; live() reads
  // end.
  for (auto* control : {&end, &mute}) {
    if (*control) composer->remove_child(*control);
    *control = nullptr;
  }
  if (start) return;
  start = machine_.addControl(composer, "AXButton", visible(windowStartLabel(seat)), placed(kStartFrame, seat));
  operated(start, &VoiceApp::goLive, startPresses);
}

CallSim::CallSim() {
  machine.equip();
  machine.permissions->posting = true;
  host = machine.addApp(kHost, "com.velmarix.tolvekos", "TolvekOS");
  hostWindow = machine.addWindow(host, "TolvekOS", {0, 0, 90, 90});
  machine.focus(host, hostWindow);
  machine.workspace->setFrontmost(platform::RunningApp{kHost, "com.velmarix.tolvekos", "TolvekOS"});
  // Sleeping pumps the device by the same 480 as a step of run().
  machine.clock->whileAsleep([io = machine.blackHoleIO] { io->pump(480); });
}

void CallSim::startRoom() {
  send({{"action", "start"}});
  run(std::chrono::milliseconds(100));
}

void CallSim::collect() {
  for (auto& line : take())
    if (line.contains("id")) replies_.push_back(std::move(line));
}

void CallSim::run(std::chrono::milliseconds span) {
  // A span that is no multiple of 10 ms is rounded up: 25 ms takes steps at 0, 10 and 20, so 30 ms
  // pass.
  for (auto at = std::chrono::milliseconds(0); at < span; at += std::chrono::milliseconds(10)) {
    machine.blackHoleIO->pump(480);
    advance(std::chrono::milliseconds(10));
    collect();
  }
}

// Overwrites any id the caller set. No result means only that no reply has come yet;
// replyTo(lastID()) can still wait for it.
std::optional<core::Json> CallSim::send(core::Json request) {
  request["id"] = ++next_;
  SimRoom::send(request);
  collect();
  for (const auto& reply : replies_)
    if (reply["id"] == next_) return reply;
  return std::nullopt;
}

// Looks before it checks the limit, so a limit of zero still finds a reply already kept, and one
// that arrives in the last step is not missed.
std::optional<core::Json> CallSim::replyTo(std::int64_t id, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0);; waited += std::chrono::milliseconds(10)) {
    for (const auto& reply : replies_)
      if (reply["id"] == id) return reply;
    if (waited >= limit) return std::nullopt;
    run(std::chrono::milliseconds(10));
  }
}

std::vector<std::int64_t> CallSim::replied() const {
  std::vector<std::int64_t> ids;
  for (const auto& reply : replies_) ids.push_back(reply["id"].get<std::int64_t>());
  return ids;
}

// Gives a default-constructed Json when the request was not answered at once.
core::Json CallSim::status() {
  auto reply = send({{"action", "status"}});
  return reply ? (*reply)["status"] : core::Json();
}

}  // namespace mirelo::sim
