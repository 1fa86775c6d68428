/*
 * Implements a scripted computer in memory, with test doubles that record the calls made on them
 * and answer with what the test has set. Most classes guard plain fields with one mutex. Where a
 * stored callback has to run, it is copied out under the lock and called after the lock is
 * released, so it can call back into the same object. Engines and taps share a State with their
 * factory, through which the test reaches an object the room owns. Machine builds the parts on one
 * manual clock and turns posted mouse events into reactions; SimRoom runs a room on that machine
 * and collects its output lines.
 */
#include "helpers/mirelo/sim/sim.h"

#include <sndfile.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "helpers/mirelo/audio_file.h"
#include "helpers/mirelo/desktop/guests.h"
#include "helpers/mirelo/lines.h"
#include "helpers/mirelo/values.h"

namespace mirelo::sim {

// Milliseconds since the epoch with the fraction kept. With the clock at kStart this is
// 1'767'225'600'000.
double SimClock::epochMS() const {
  return std::chrono::duration<double, std::milli>(clock_->now().time_since_epoch()).count();
}

// Seconds since this SimClock was built, so it starts at 0 whatever the wall time is.
double SimClock::uptime() const { return std::chrono::duration<double>(clock_->now() - start_).count(); }

void SimClock::sleep(double seconds) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // lengths. Such a sleep is not recorded and does not run the whileAsleep work.
  if (!(seconds > 0)) return;
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    slept_.push_back(seconds);
    work = whileAsleep_;
  }
  // The length is cut to whole nanoseconds: 1.5 becomes 1'500'000'000. The clock moves before the
  // work runs, so the work sees the time at the end of the sleep.
  clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  // Runs on the sleeping thread with the mutex released, so the work may call slept() or replace
  // itself through whileAsleep().
  if (work) work();
}

void SimClock::whileAsleep(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  whileAsleep_ = std::move(work);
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
  // lines() returns a copy that lives as long as the loop, so moving strings out of it leaves the
  // kept log untouched.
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

// Only the list of running apps changes. The frontmost app and an activation on its way are
// separate copies and stay as they are.
void SimWorkspace::removeRunning(pid_t pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const platform::RunningApp& app) { return app.pid == pid; });
}

void SimWorkspace::setFrontmost(std::optional<platform::RunningApp> app) {
  std::lock_guard lock(mutex_);
  front_ = std::move(app);
  // Drops an activation still on its way; otherwise a later frontmost() would replace the app set
  // here once that activation fell due.
  coming_.reset();
}

void SimWorkspace::bringForward(pid_t pid) {
  std::lock_guard lock(mutex_);
  // An app already on its way keeps its time.
  if (coming_ && coming_->first.pid == pid) return;
  // A pid that is not among the running apps changes nothing, not even an activation already
  // pending for another app.
  for (const auto& app : running_)
    if (app.pid == pid) {
      if (delay_.count() == 0) {
        front_ = app;
        coming_.reset();
      } else {
        // Only one activation can be pending, so a request for a second app replaces the first.
        // The app is copied now, and frontmost() puts it in front at the first read at or after
        // the due time.
        coming_.emplace(app, clock_->now() + delay_);
      }
      return;
    }
}

// Applies to later requests. An activation already on its way keeps the due time it was given.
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

// Settles a due activation, counts the read, then lets the script override the answer. No timer
// moves the front app; the change happens here. With a delay of 200 ms asked for at time 0, a read
// at 199 ms still gives the old app and one at 200 ms the new one.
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
  // The script is called without the lock, so it may use this workspace, for instance to set
  // another frontmost app for the next read.
  return script ? script(read, std::move(front)) : front;
}

std::vector<platform::RunningApp> SimWorkspace::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

// ---- engines

struct SimEngines::State {
  // What one engine shares with the test. SimEngine and State::last both hold it, so the test can
  // still reach it after the room has let its engine go.
  struct Engine {
    bool running = false;
    AudioEngine::Render render;
    AudioEngine::MicBlock mic;
  };
  mutable std::mutex mutex;
  Script script;
  std::vector<std::string> calls;
  // The engine made last, the target of mic(), render() and stopBySystem(). Making a new engine
  // turns them away from the earlier one, which keeps its own state.
  std::shared_ptr<Engine> last;
  int leftoverClears = 0;

  // Takes the mutex itself, and std::mutex is not recursive. Callers therefore record the call
  // first and lock afterwards; calling this with the lock held would deadlock.
  void call(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  }
};

namespace {

// Goes through an integer because to_string of a double adds decimals: 48000.0 gives "48000" here,
// not "48000.000000".
std::string rateText(double rate) { return std::to_string(static_cast<long long>(rate)); }

// The engine handed to the room. It records each order in the shared State and keeps its callbacks
// in the shared Engine, where SimEngines::mic() and render() find them. Its own fields are used
// under the State's mutex too.
class SimEngine final : public AudioEngine {
 public:
  SimEngine(std::shared_ptr<SimEngines::State> state, std::shared_ptr<SimEngines::State::Engine> engine)
      : state_(std::move(state)), engine_(std::move(engine)) {}

  RoomResult<> enableVoiceProcessing() override {
    state_->call("voice");
    std::lock_guard lock(state_->mutex);
    // Set before the scripted failure is checked, so a start after a failed enableVoiceProcessing
    // still counts as a start with voice for startWithVoiceFails.
    voice_ = true;
    if (state_->script.voiceFails) return otherFailure("synthetic voice processing failure");
    return {};
  }
  AudioFormat inputFormat() override {
    std::lock_guard lock(state_->mutex);
    return state_->script.input;
  }
  AudioFormat outputFormat() override {
    std::lock_guard lock(state_->mutex);
    return state_->script.output;
  }
  void attachSource(const AudioFormat& format, Render render) override {
    state_->call("attach " + rateText(format.sampleRate));
    std::lock_guard lock(state_->mutex);
    engine_->render = std::move(render);
  }
  void detachSource() override {
    state_->call("detach");
    std::lock_guard lock(state_->mutex);
    engine_->render = nullptr;
  }
  void installMicTap(std::uint32_t frames, const AudioFormat& format, MicBlock block) override {
    state_->call("tap " + std::to_string(frames) + " " + rateText(format.sampleRate));
    std::lock_guard lock(state_->mutex);
    engine_->mic = std::move(block);
  }
  void removeMicTap() override {
    state_->call("untap");
    std::lock_guard lock(state_->mutex);
    engine_->mic = nullptr;
  }
  RoomResult<> start() override {
    state_->call("start");
    std::lock_guard lock(state_->mutex);
    // A failing start is recorded like any other but leaves the running flag as it was.
    if (state_->script.startFails || (voice_ && state_->script.startWithVoiceFails))
      return otherFailure("synthetic engine start failure");
    engine_->running = true;
    return {};
  }
  void stop() override {
    state_->call("stop");
    std::lock_guard lock(state_->mutex);
    engine_->running = false;
  }
  bool running() override {
    std::lock_guard lock(state_->mutex);
    return engine_->running;
  }

 private:
  std::shared_ptr<SimEngines::State> state_;
  std::shared_ptr<SimEngines::State::Engine> engine_;
  bool voice_ = false;
};

}  // namespace

SimEngines::SimEngines() : state_(std::make_shared<State>()) {}

// Gives the new engine a fresh Engine, stopped and without callbacks, while the script and the
// list of calls carry on across engines.
std::unique_ptr<AudioEngine> SimEngines::make() {
  auto engine = std::make_shared<State::Engine>();
  state_->call("make");
  {
    std::lock_guard lock(state_->mutex);
    state_->last = engine;
  }
  return std::make_unique<SimEngine>(state_, std::move(engine));
}

int SimEngines::clearLeftovers() {
  std::lock_guard lock(state_->mutex);
  ++state_->leftoverClears;
  return 0;
}

void SimEngines::setScript(const Script& script) {
  std::lock_guard lock(state_->mutex);
  // The engines read the script at each call, so a change also reaches engines already made.
  state_->script = script;
}

std::vector<std::string> SimEngines::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Plays the samples into the last engine's microphone block on the calling thread. Nothing happens
// when no engine was made, it is not running or it has no tap.
void SimEngines::mic(std::span<const float> samples) {
  AudioEngine::MicBlock mic;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->last && state_->last->running) mic = state_->last->mic;
  }
  // Called on a copy with the lock released, because the block may stop the engine or remove its
  // own tap, and both take the same mutex.
  if (mic) mic(samples);
}

std::vector<float> SimEngines::render(std::size_t frames) {
  // Zeros from the start, so a stopped engine or one without a source yields silence of the full
  // length rather than an empty result.
  std::vector<float> out(frames, 0.0f);
  AudioEngine::Render render;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->last && state_->last->running) render = state_->last->render;
  }
  if (render) render(out);
  return out;
}

void SimEngines::stopBySystem() {
  std::lock_guard lock(state_->mutex);
  // Clears the flag without adding "stop" to the calls, so the recorded list holds only what the
  // room asked for. The callbacks stay attached and are used again after the next start.
  if (state_->last) state_->last->running = false;
}

int SimEngines::leftoverClears() const {
  std::lock_guard lock(state_->mutex);
  return state_->leftoverClears;
}

// ---- the BlackHole device

RoomResult<> SimBlackHoleIO::record(DeviceID device, const std::string& event) {
  // Shared first step of every device call: the event and its device are kept at the same index,
  // then the scripted failure is checked. It locks the mutex itself, so callers must not hold it
  // and lock only after it returns.
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  devices_.push_back(device);
  if (failure_ == event) return roomFailure("Synthetic " + event + " failure");
  return {};
}

RoomResult<StreamDescription> SimBlackHoleIO::streamFormat(DeviceID device) {
  TRY(record(device, "format"));
  std::lock_guard lock(mutex_);
  return description_;
}

RoomResult<IOProcID> SimBlackHoleIO::create(DeviceID device, Render render) {
  TRY(record(device, "create"));
  std::lock_guard lock(mutex_);
  render_ = std::move(render);
  // Ids count up from 1, and a creation that fails uses none up. The device keeps a single render,
  // so a second create replaces the first one's.
  io_ = ++next_;
  return io_;
}

RoomResult<> SimBlackHoleIO::setStreamUsage(DeviceID device, IOProcID, StreamScope scope, bool enabled) {
  const char* event = scope == StreamScope::input ? (enabled ? "input-on" : "input-off") : (enabled ? "output-on" : "output-off");
  return record(device, event);
}

RoomResult<> SimBlackHoleIO::start(DeviceID device, IOProcID) {
  TRY(record(device, "start"));
  std::lock_guard lock(mutex_);
  started_ = true;
  return {};
}

void SimBlackHoleIO::close(DeviceID device, IOProcID) {
  (void)record(device, "close");
  // Reached even when failAt("close") is set, since the result of record is dropped. The render
  // and the started flag are always cleared.
  std::lock_guard lock(mutex_);
  render_ = nullptr;
  started_ = false;
}

void SimBlackHoleIO::failAt(std::string event) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(event);
}

void SimBlackHoleIO::setDescription(const StreamDescription& description) {
  std::lock_guard lock(mutex_);
  description_ = description;
}

std::vector<std::string> SimBlackHoleIO::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<DeviceID> SimBlackHoleIO::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

// Plays one device cycle on the calling thread. For 512 frames it passes one buffer of 1024
// floats, two channels interleaved, which is 4096 bytes.
std::vector<float> SimBlackHoleIO::pump(std::size_t frames) {
  Render render;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return {};
    render = render_;
  }
  // Filled with 0.9 rather than zeros, so samples the render leaves unwritten can be told from
  // silence it wrote.
  std::vector<float> out(frames * 2, 0.9f);
  AudioBuffer buffer{2, static_cast<std::uint32_t>(out.size() * 4), out.data()};
  if (render) render(std::span(&buffer, 1));
  return out;
}

bool SimBlackHoleIO::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

// ---- taps

struct SimTaps::State {
  struct Open {
    std::string seat;
    Block block;
    std::vector<ProcessID> attached;
  };
  mutable std::mutex mutex;
  std::map<pid_t, std::vector<AudioProcess>> processes;
  // Three cases: a process not in the map has an empty device list, a stored list is returned as
  // it is, and a stored nullopt is passed on as nullopt.
  std::map<ProcessID, std::optional<std::vector<DeviceID>>> inputs;
  std::optional<RoomError> failure;
  CommonFormat format = CommonFormat::float32;
  std::vector<TapRequest> requests;
  // Open taps by id. An entry exists from a successful create until the tap closes, and ids rise,
  // so walking the map goes from the oldest tap to the newest.
  std::map<std::uint64_t, Open> open;
  std::uint64_t next = 0;
};

namespace {

// A handle to one entry of State::open. It shares the State, so it may outlive the SimTaps that
// made it. Closing erases the entry by id, which makes a second close, such as the destructor's
// after an explicit one, do nothing.
class SimTap final : public ProcessTap {
 public:
  SimTap(std::shared_ptr<SimTaps::State> state, std::uint64_t id, CommonFormat format)
      : state_(std::move(state)), id_(id), format_(format) {}
  ~SimTap() override { close(); }
  // The sample format is the one in force when the tap was created; a later setFormat changes only
  // taps made after it.
  AudioFormat format() override { return {48'000, 2, true, format_}; }
  std::vector<ProcessID> attachedProcesses() override {
    std::lock_guard lock(state_->mutex);
    auto it = state_->open.find(id_);
    return it == state_->open.end() ? std::vector<ProcessID>{} : it->second.attached;
  }
  void close() override {
    std::lock_guard lock(state_->mutex);
    state_->open.erase(id_);
  }

 private:
  std::shared_ptr<SimTaps::State> state_;
  std::uint64_t id_;
  CommonFormat format_;
};

}  // namespace

SimTaps::SimTaps() : state_(std::make_shared<State>()) {}

std::vector<AudioProcess> SimTaps::processes(const RunningApp& app) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(app.pid);
  return it == state_->processes.end() ? std::vector<AudioProcess>{} : it->second;
}

std::optional<std::vector<DeviceID>> SimTaps::inputDevices(ProcessID process) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->inputs.find(process);
  return it == state_->inputs.end() ? std::optional(std::vector<DeviceID>{}) : it->second;
}

RoomResult<std::unique_ptr<ProcessTap>> SimTaps::create(const TapRequest& request, Block block) {
  std::lock_guard lock(state_->mutex);
  // Recorded before the failure check, so requests() also shows the attempts that failed.
  state_->requests.push_back(request);
  // The failure stays in force for every creation until failCreate is called with nullopt.
  if (state_->failure) return std::unexpected(*state_->failure);
  const std::uint64_t id = ++state_->next;
  // The tap starts out attached to exactly the processes its request planned; setAttached can
  // change that later.
  state_->open[id] = {request.seat, std::move(block), request.plan.processes};
  return std::make_unique<SimTap>(state_, id, state_->format);
}

void SimTaps::setProcesses(pid_t app, std::vector<AudioProcess> processes) {
  std::lock_guard lock(state_->mutex);
  state_->processes[app] = std::move(processes);
}

void SimTaps::setInputs(ProcessID process, std::optional<std::vector<DeviceID>> devices) {
  std::lock_guard lock(state_->mutex);
  state_->inputs[process] = std::move(devices);
}

void SimTaps::failCreate(std::optional<RoomError> failure) {
  std::lock_guard lock(state_->mutex);
  state_->failure = std::move(failure);
}

void SimTaps::setFormat(CommonFormat format) {
  std::lock_guard lock(state_->mutex);
  state_->format = format;
}

void SimTaps::setAttached(const std::string& seat, std::vector<ProcessID> attached) {
  std::lock_guard lock(state_->mutex);
  for (auto& [id, tap] : state_->open)
    if (tap.seat == seat) tap.attached = attached;
}

bool SimTaps::deliver(const std::string& seat, std::span<const float> interleaved) {
  Block block;
  {
    std::lock_guard lock(state_->mutex);
    // The loop does not stop at the first match, so with taps 3 and 5 open for one seat the block
    // of tap 5, the newer, gets the audio.
    for (auto& [id, tap] : state_->open)
      if (tap.seat == seat) block = tap.block;
  }
  if (!block) return false;
  // The block gets a buffer of its own, so the caller's samples stay unchanged. It lives only for
  // this call, and a block must copy what it wants to keep. An input of 480 floats is 240 stereo
  // frames, 1920 bytes.
  std::vector<float> copy(interleaved.begin(), interleaved.end());
  AudioBuffer buffer{2, static_cast<std::uint32_t>(copy.size() * 4), copy.data()};
  block(std::span(&buffer, 1), 48'000);
  return true;
}

std::vector<TapRequest> SimTaps::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int SimTaps::open(const std::string& seat) const {
  std::lock_guard lock(state_->mutex);
  int n = 0;
  for (const auto& [id, tap] : state_->open) n += tap.seat == seat;
  return n;
}

// ---- guest apps

std::optional<RunningApp> SimGuests::runningGuest(std::string_view seat) {
  // Done without holding the mutex, since installedBundle takes it. A seat that is not a guest
  // seat or has no bundle set ends in nullopt.
  const std::optional<std::string> bundle = isGuestSeat(seat) ? installedBundle(seat) : std::nullopt;
  if (!bundle || bundle->empty()) return std::nullopt;
  // Apps are tried in the workspace's order, so the first of two with the same bundle id is the
  // guest.
  for (const auto& app : workspace_->running())
    if (app.bundle_id == *bundle) return desktop::runningOf(app);
  return std::nullopt;
}

std::optional<std::string> SimGuests::installedBundle(std::string_view seat) {
  std::lock_guard lock(mutex_);
  auto it = installed_.find(seat);
  return it == installed_.end() ? std::nullopt : std::optional(it->second);
}

void SimGuests::observe(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(changed));
}

void SimGuests::appsChanged() {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so an observer may call observe(). One added that way first runs at the
    // next appsChanged().
    observers = observers_;
  }
  for (const auto& observer : observers) observer();
}

std::size_t SimGuests::observers() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

void SimGuests::setInstalled(const std::string& seat, std::optional<std::string> bundle) {
  std::lock_guard lock(mutex_);
  if (bundle)
    installed_[seat] = *bundle;
  else
    installed_.erase(seat);
}

// ---- fixes

bool SimFixes::launch(std::string_view seat, std::function<void(bool started)> done) {
  // A refused launch leaves no trace: the seat is not recorded and `done` is dropped without being
  // called.
  if (refuseLaunch.load()) return false;
  std::lock_guard lock(mutex_);
  launched_.emplace_back(seat);
  waiting_.push_back(std::move(done));
  return true;
}

void SimFixes::openPage(std::string_view address) {
  std::lock_guard lock(mutex_);
  pages_.emplace_back(address);
}

bool SimFixes::openAccessibilitySettings() {
  std::lock_guard lock(mutex_);
  // Counted even when settingsOpen makes the call report false.
  ++settings_;
  return settingsOpen.load();
}

void SimFixes::addBlackHole() {
  std::lock_guard lock(mutex_);
  ++blackHoles_;
}

std::vector<std::string> SimFixes::launched() const {
  std::lock_guard lock(mutex_);
  return launched_;
}

std::vector<std::string> SimFixes::pages() const {
  std::lock_guard lock(mutex_);
  return pages_;
}

int SimFixes::settingsShown() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

int SimFixes::blackHolesAdded() const {
  std::lock_guard lock(mutex_);
  return blackHoles_;
}

bool SimFixes::completeLaunch(bool started) {
  std::function<void(bool)> done;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    // Taken out of the queue before it is called and called without the lock, so `done` may itself
    // launch again; that launch waits behind those already queued.
    done = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
  }
  done(started);
  return true;
}

// ---- recognition

void SimRecognizer::begin(std::uint64_t utterance, Result result) {
  std::lock_guard lock(mutex_);
  // Each begin adds an entry, while the result is stored by id. Beginning an id again replaces its
  // result, and append and cancel then touch both entries.
  utterances_.push_back({utterance});
  results_[utterance] = std::move(result);
}

void SimRecognizer::append(std::uint64_t utterance, const AudioBlock& block) {
  std::lock_guard lock(mutex_);
  for (auto& u : utterances_)
    if (u.id == utterance) {
      ++u.blocks;
      u.samples += block.samples.size();
    }
}

void SimRecognizer::cancel(std::uint64_t utterance) {
  std::lock_guard lock(mutex_);
  // Only marks the entry. The stored result stays, so answer() can still deliver, and later blocks
  // are still counted.
  for (auto& u : utterances_)
    if (u.id == utterance) u.cancelled = true;
}

std::vector<SimRecognizer::Utterance> SimRecognizer::utterances() const {
  std::lock_guard lock(mutex_);
  return utterances_;
}

void SimRecognizer::answer(std::uint64_t utterance, std::string text, bool final) {
  Result result;
  {
    std::lock_guard lock(mutex_);
    if (auto it = results_.find(utterance); it != results_.end()) result = it->second;
  }
  if (!result) throw std::logic_error("SimRecognizer::answer: no such utterance");
  // The join makes the references captured by the lambda valid and means the result has run when
  // answer() returns. The result must not wait for the calling thread, which is blocked here, and
  // an exception leaving it would end the process.
  std::thread([&] { result(utterance, std::move(text), final); }).join();
}

// Members are built in the order the header declares them. manualClock has to come before the
// clock and the workspace that share it, and the workspace before guestApps.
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
      input(std::make_shared<platform::FakeInput>()),
      guestApps(std::make_shared<SimGuests>(workspace)),
      fixes(std::make_shared<SimFixes>()),
      engines(std::make_shared<SimEngines>()),
      blackHoleIO(std::make_shared<SimBlackHoleIO>()),
      taps(std::make_shared<SimTaps>()),
      files(soundFiles()),
      recognizer(std::make_shared<SimRecognizer>()) {
  screens->set_displays({{1, {0, 0, 1920, 1080}, true}});
  // Holds the workspace itself rather than `this`, so an activation through the launcher follows
  // the workspace's delay.
  launcher->on_activate = [workspace = workspace](pid_t pid) { workspace->bringForward(pid); };
  // Captures `this`, which relies on Machine being neither copied nor moved, and on nothing being
  // posted to this input once the machine is gone.
  input->on_post = [this](const platform::InputEvent& event, std::size_t) { routeClick(event); };
  // Built last, from parts that exist by now. parentPID is read at each call, so a value the test
  // stores later is seen.
  guestDesktop = desktop::desktopGuests({.accessibility = accessibility,
                                         .actions = actions,
                                         .workspace = workspace,
                                         .launcher = launcher,
                                         .screens = screens,
                                         .input = input,
                                         .parentPID = [this] { return parentPID.load(); }});
}

std::shared_ptr<platform::FakeAxElement> Machine::addApp(pid_t pid, std::string bundle, std::string name) {
  auto root = platform::FakeAxElement::make(name, pid);
  root->facts("AXApplication", {}, name);
  // The app is entered twice: its element tree for accessibility lookups, and its pid and bundle
  // id in the workspace for running(), bringForward() and the guest search.
  accessibility->add_application(pid, root);
  workspace->addRunning({pid, std::move(bundle), std::move(name)});
  return root;
}

std::shared_ptr<platform::FakeAxElement> Machine::addGuest(std::string_view seat, pid_t pid, std::string bundle) {
  if (bundle.empty()) {
    // Without a given bundle id the last one listed for the seat is used. If none is listed it
    // stays empty, and runningGuest() then finds no guest for the seat.
    auto bundles = valuesOf(appBundles, seat);
    if (!bundles.empty()) bundle = std::string(bundles.back());
  }
  // Installs the same bundle id the running app gets, since runningGuest() matches the two. It is
  // copied here, before the next line moves it away.
  guestApps->setInstalled(std::string(seat), bundle);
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
  // The label, which clicks() reports, is the title or else the role. It is built before both
  // strings are moved into the facts.
  auto control = platform::FakeAxElement::make(title.empty() ? role : title, parent->pid().value_or(0));
  control->facts(std::move(role), {}, std::move(title)).frame(frame).set("AXEnabled", enabled);
  parent->add_child(control);
  // Without the hit area routeClick would not find this control from a point on the screen.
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
  // Held weakly, so a reaction does not keep its element alive. Reactions are never removed, and
  // the newest one for an element wins.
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
    // Both points must be equal: down at (10, 10) and up at (12, 10) is no click. The stored point
    // is cleared either way, so each up needs a down of its own.
    const bool click = down_ && *down_ == mouse->at;
    down_.reset();
    if (!click) return;
  }
  auto hit = accessibility->system()->element_at(mouse->at);
  if (!hit || !*hit) return;
  {
    std::lock_guard lock(mutex_);
    auto* fake = dynamic_cast<platform::FakeAxElement*>(hit->get());
    // Noted before any reaction is looked for, so a hit that nothing reacts to is still listed. An
    // element of another class is listed with an empty label.
    clicks_.push_back(fake ? fake->label() : std::string());
  }
  // The click goes to the nearest element, the hit or an ancestor, that reacts to clicks, as a
  // button's label passes its clicks on to the button.
  platform::AxRef current = *hit;
  // Climbs through AXParent until an element reacts or there is no parent. The limit of 64 steps
  // ends the walk even if the parents form a loop.
  for (int depth = 0; current && depth < 64; ++depth) {
    std::function<void()> reaction;
    {
      std::lock_guard lock(mutex_);
      // Searched from the newest back. An expired element locks to null and cannot match, because
      // `current` is not null here.
      for (auto it = reactions_.rbegin(); it != reactions_.rend(); ++it)
        if (it->first.lock() == current) {
          reaction = it->second;
          break;
        }
    }
    if (reaction) {
      // Called without the lock, so a reaction may call onClick() or clicks().
      reaction();
      return;
    }
    auto parent = current->attribute("AXParent");
    auto* up = std::get_if<platform::AxRef>(&parent);
    current = up ? *up : nullptr;
  }
}

void writeRecording(const std::string& path, int rate, int channels, std::span<const float> interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // With no handle to ask, libsndfile reports the error of the failed open through a null handle.
  if (!file) throw std::runtime_error("writeRecording: " + std::string(sf_strerror(nullptr)));
  // Counted in frames, as sf_writef_float expects. The division drops an incomplete last frame: 7
  // samples in 2 channels make 3 frames, and the seventh is not written.
  const auto frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  const sf_count_t written = sf_writef_float(file, interleaved.data(), frames);
  // Closed before the count is checked, so the handle is also released when the short write
  // throws.
  sf_close(file);
  if (written != frames) throw std::runtime_error("writeRecording: short write");
}

void Machine::equip() {
  devices->setDefaults({kMicrophone, kSpeakers});
  devices->setBlackHole(kBlackHole);
  // Only the accessibility permission is granted; the one for posting events keeps its value,
  // false unless the test sets it.
  permissions->accessibility = true;
}

// The queue runs on the machine's own clock, so one advance moves the room's timers and the
// simulated devices together.
SimRoom::SimRoom() : control(ControlQueue::manual(machine.manualClock)) {
  // Lines are stored as text and parsed later by take(). Returning true reports each write as
  // successful.
  auto output = std::make_shared<LineOutput>([this](std::string_view bytes) {
    std::lock_guard lock(mutex_);
    written_.emplace_back(bytes);
    return true;
  });
  room = Mirelo::create(machine.platform(), control, std::move(output));
}

// Runs while all members still exist. The output writes to written_ and mutex_, which are
// destroyed before `room` and `control`.
SimRoom::~SimRoom() { control->shutdown(); }

void SimRoom::send(const core::Json& request) {
  // The job holds its own copies of the room pointer and the request, so it does not depend on the
  // caller's reference.
  control->async([room = room, request] { room->request(request); });
  control->runReady();
}

void SimRoom::sendLine(std::string_view line) {
  // A line that requestOfLine does not turn into a request is dropped, and the queue does not run.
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
    // Swapping empties the store in one step under the lock, so each line is returned by one
    // take() only.
    lines.swap(written_);
  }
  std::vector<core::Json> parsed;
  for (const auto& line : lines) parsed.push_back(core::Json::parse(line));
  return parsed;
}

// Builds a tree without registering it: there is no frame, no hit area and no running app, unlike
// addControl and addApp.
std::shared_ptr<platform::FakeAxElement> element(pid_t pid, std::string role, std::string title,
                                                 std::vector<std::shared_ptr<platform::FakeAxElement>> children) {
  auto e = platform::FakeAxElement::make(title.empty() ? role : title, pid);
  e->facts(std::move(role), {}, std::move(title)).set("AXEnabled", true);
  for (const auto& child : children) e->add_child(child);
  return e;
}

}  // namespace mirelo::sim
