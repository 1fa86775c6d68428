// The room's audio: the session's start and its 40 ms tick, the BlackHole output and its clock,
// the guests' taps, the chair's playback and the transcript.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/text.h"
#include "helpers/mirelo/audio_file.h"
#include "helpers/mirelo/room.h"
#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

using core::Json;

// Builds the audio graph, then lets a repeating tick drive everything that depends on time: device
// checks, the mixer, chair playback, waiting drain replies and utterance ends. Audio callbacks
// give samples to the mixer directly and post the rest to the control queue, where playback and
// transcript state change. The mixer's floor decides whose audio is transcribed and whether the
// chair may go on playing. A request answered later keeps its id until its audio has drained or
// been interrupted.
float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0;
  for (const float x : samples) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// The finite check comes on top of the comparison because an infinite rate is also greater than
// zero and would spoil the length arithmetic.
bool usableFormat(const AudioFormat& format) {
  return std::isfinite(format.sampleRate) && format.sampleRate > 0 && format.channels >= 1;
}

}  // namespace

// The result says whether the fallback was used: false when voice processing started, true when
// only the plain graph did. stop() runs after each failed attempt, so the second starts from a
// cleared graph and a final failure leaves nothing half built.
RoomResult<bool> startWithVoiceProcessingFallback(const std::function<RoomResult<>(bool voiceProcessing)>& start,
                                                  const std::function<void()>& stop) {
  if (start(true)) return false;
  stop();
  if (start(false)) return true;
  stop();
  return roomFailure(graphStartFailure);
}

// Both ends must be usable, but only the input's rate is kept: a 48,000 Hz stereo input with a
// 44,100 Hz output gives 48,000 Hz mono.
RoomResult<AudioFormat> monoClientFormat(const AudioFormat& input, const AudioFormat& output) {
  if (!usableFormat(input) || !usableFormat(output)) return roomFailure(graphStartFailure);
  return standardFormat(input.sampleRate, 1);
}

// Starting an active room succeeds and changes nothing, so its guest list is then ignored. The
// devices are checked before the graph is touched, and the timer starts only once the graph runs.
RoomResult<> Mirelo::start(const std::vector<std::string>& guests) {
  if (mixer_->active()) return {};
  if (inputTapInstalled_ || sourceAttached_) stop();  // what a collapsed session left

  switch (platform_.engines->microphoneAccess()) {
    case MicrophoneAccess::granted: break;
    case MicrophoneAccess::denied: return roomFailure(kAllowMicrophone);
    case MicrophoneAccess::noServer: return roomFailure(graphStartFailure);
  }
  const RoomDefaultDevices defaults = platform_.devices->defaultDevices();
  const std::optional<DeviceID> blackHole = platform_.devices->blackHoleDevice();
  // Without a BlackHole device the second comparison is false, since an empty optional equals no
  // id, and only a missing default input is refused.
  if (defaults.input == 0 || defaults.input == blackHole) return roomFailure(kSelectMicrophone);
  if (blackHole && defaults.output == *blackHole) return roomFailure(kChooseSpeakers);

  // TRY returns the failure from here, so no tap is armed and no timer is started for a room
  // without a graph.
  const bool fellBack = TRY(startWithVoiceProcessingFallback([this](bool vp) { return startAudioGraph(vp); },
                                                             [this] { stop(); }));
  if (fellBack) lastFallback_ = kEchoUnavailable;
  audioError_.clear();

  for (const auto& seat : guests) {
    // Taps need the BlackHole device and trust to be any use: without them no call can join.
    if (!isGuestSeat(seat) || !platform_.devices->blackHoleDevice() ||
        !platform_.permissions->accessibilityTrusted() || !runningGuest(seat) || taps_.contains(seat))
      continue;
    // A tap that fails costs only its own seat: the error is kept for that seat and the room still
    // starts.
    if (auto armed = armTap(seat); !armed) {
      seatErrors_[seat] = isRoomFailure(armed.error()) ? replyText(armed.error()) : kTapNotArmed;
      callLog(seat + " tap failed: " + logText(armed.error()));
    }
  }

  // The timer holds the room weakly, so a tick due after the room is gone does nothing.
  timer_ = control_->repeating(std::chrono::nanoseconds::zero(), kTickPeriod, [weak = weak_from_this()] {
    if (auto room = weak.lock()) room->tick();
  });
  platform_.recognizer->prepare();
  return {};
}

RoomResult<> Mirelo::armTap(const std::string& seat) {
  auto tap = TRY(GuestTap::create(seat, mixer_, platform_));
  // The tap's audio is moved to the control queue before it reaches appendSTT, because the
  // utterance state there has no lock. The seat is captured by value, as the callback outlives
  // this call.
  tap->setOnAudio([weak = weak_from_this(), control = control_, seat](AudioBlock block) {
    control->async([weak, seat, block = std::move(block)] {
      if (auto room = weak.lock()) room->appendSTT(block, seat);
    });
  });
  taps_[seat] = std::move(tap);
  return {};
}

RoomResult<> Mirelo::startAudioGraph(bool voiceProcessing) {
  // This comes before the formats are read, so that the graph is built from those in force once
  // voice processing is on.
  if (voiceProcessing) TRY(engine_->enableVoiceProcessing());
  const AudioFormat input = engine_->inputFormat();
  const AudioFormat client = TRY(monoClientFormat(input, engine_->outputFormat()));
  // Either way the tap runs at the input's rate, since the client format copies it. That is why
  // the mic blocks below can be labelled with the client rate.
  const AudioFormat tapFormat = voiceProcessing ? client : input;

  mixer_->setSampleRate(client.sampleRate);
  std::vector<std::string> listeners;
  for (const auto& [seat, tap] : taps_) listeners.push_back(seat);
  mixer_->setListeners(listeners);

  if (auto device = platform_.devices->blackHoleDevice()) (void)openBlackHoleOutput(*device);  // kept in the report

  // The audio threads reach the mixer and the queue only, and hold both the mixer and the room
  // weakly, so the room is never released on one of them.
  const std::weak_ptr<FloorMixer> mixer = mixer_;
  const std::shared_ptr<Clock> clock = platform_.clock;
  // If the mixer is gone the buffer is still filled with zeros; otherwise the engine would play
  // whatever it held.
  engine_->attachSource(client, [mixer, clock](std::span<float> out) {
    if (auto held = mixer.lock())
      held->render(out, clock->epochMS());
    else
      std::fill(out.begin(), out.end(), 0.0f);
  });
  sourceAttached_ = true;

  engine_->installMicTap(kMicTapFrames, tapFormat,
                         [mixer, clock, control = control_, weak = weak_from_this(),
                          rate = client.sampleRate](std::span<const float> samples) {
                           auto held = mixer.lock();
                           if (!held) return;
                           // When mic() returns true, the chair's playback is cancelled and the
                           // open utterance dropped unpublished. This is posted before the block's
                           // own appendSTT, so that the block can open a new utterance instead of
                           // being lost with the old one.
                           if (held->mic(samples, clock->epochMS())) {
                             control->async([weak] {
                               if (auto room = weak.lock()) {
                                 room->cancelPlayback();
                                 room->finishSTT(false);
                                 room->publish();
                               }
                             });
                           }
                           // The samples are copied because the posted work runs after this
                           // callback has returned its span.
                           control->async([weak, block = AudioBlock{{samples.begin(), samples.end()}, rate}] {
                             if (auto room = weak.lock()) room->appendSTT(block, "you");
                           });
                         });
  inputTapInstalled_ = true;

  // The mixer is active before the engine runs, as appendSTT drops every block that arrives while
  // it is not.
  mixer_->activate();
  return engine_->start();
}

// The order matters: a dead clock or engine is dealt with first, then the mixer advances, and the
// floor is read once afterwards so that playback, drains and transcript all act on the same
// holder.
void Mirelo::tick() {
  checkBlackHoleClock();
  if (mixer_->active()) {
    const auto blackHole = platform_.devices->blackHoleDevice();
    // If BlackHole has become the default input, the engine is stopped on purpose, so the next
    // check finds it not running and collapses the room.
    if (blackHole && platform_.devices->defaultDevices().input == *blackHole) engine_->stop();
    if (!engine_->running()) collapse();
  }
  const double now = epochMS();
  mixer_->tick(now);
  const std::string floor = mixer_->floor();

  if (playing_) chairFeed(floor);

  std::vector<std::pair<std::int64_t, std::string>> waiting;
  // A drain is answered once its seat has no queue, an empty queue or no longer the floor. The
  // others move to the new list, so each id is answered once.
  for (auto& [id, seat] : drains_) {
    const auto queued = mixer_->queued(seat);
    if (!queued || *queued == 0 || floor != seat)
      answerLater(id);
    else
      waiting.emplace_back(id, std::move(seat));
  }
  drains_ = std::move(waiting);

  // An utterance whose speaker lost the floor is published with what was heard so far. The silence
  // check after it then finds nothing open.
  if (sttOpen_ && sttSeat_ != floor) finishSTT(true);
  if (sttOpen_ && epochMS() - lastSttVoice_ > kSttSilenceMs) finishSTT(true);

  watchJoinedInputs();
  publish();
}

// The source and mic tap flags stay set here; the next start() sees them and calls stop() before
// it builds a new graph.
void Mirelo::collapse() {
  mixer_->barge(epochMS());
  mixer_->stopRoom();
  blackHoleOutput_.reset();
  cancelPlayback();
  audioError_ = kDeviceStopped;
}

// Unlike the other callbacks this one holds the room strongly, so the promised reply is sent even
// if the last other owner lets go. Health is read when the reply goes out, not when it is
// scheduled.
void Mirelo::answerLater(std::int64_t id) {
  control_->after(kReplyDelay, [room = shared_from_this(), id] {
    room->emit({{"id", id}, {"ok", true}, {"status", room->health()}});
  });
}

// A joined guest whose input has become blocked loses its session, and any floor or open utterance
// it holds is ended before the error is recorded.
void Mirelo::watchJoinedInputs() {
  for (const auto& seat : joined()) {
    if (!guestInputBlocked(seat)) continue;
    sessions_.erase(seat);
    gateDepartedSeat(seat);
    seatErrors_[seat] = guestInputFailure;
    scan(true);
  }
}

void Mirelo::admitGuest(const std::string& seat, JoinedGuest session) {
  sessions_[seat] = session;
  mixer_->addListener(seat);
}

// A room failure's text is shown as it is; any other error goes to the log in detail and is
// reported with a general message. Success resets the frame count and time, so a stall is measured
// from this opening.
RoomResult<> Mirelo::openBlackHoleOutput(DeviceID device) {
  auto output = BlackHoleOutput::open(device, platform_.devices->defaultDevices(), mixer_, platform_.blackHoleIO,
                                      platform_.clock);
  if (!output) {
    const std::string message = isRoomFailure(output.error()) ? replyText(output.error()) : kBlackHoleCouldNotStart;
    if (!isRoomFailure(output.error())) callLog("BlackHole output failed: " + logText(output.error()));
    blackHoleError_ = message;
    return roomFailure(message);
  }
  blackHoleOutput_ = std::move(*output);
  clockFrames_ = 0;
  lastClockAdvance_ = platform_.clock->uptime();
  blackHoleError_.clear();
  return {};
}

// The output counts as alive while the mixer's frame count changes between ticks. If it stands
// still for kClockStallSeconds, the output is closed and every joined seat is removed with an
// error. With the output gone, later ticks return at once and do not repeat this.
void Mirelo::checkBlackHoleClock() {
  if (!blackHoleOutput_) return;
  const std::uint64_t frames = mixer_->feedState().frames;
  const double uptime = platform_.clock->uptime();
  if (frames != clockFrames_) {
    clockFrames_ = frames;
    lastClockAdvance_ = uptime;
    return;
  }
  if (uptime - lastClockAdvance_ < kClockStallSeconds) return;
  blackHoleOutput_.reset();
  blackHoleError_ = kBlackHoleClockStopped;
  for (const auto& seat : joined()) {
    sessions_.erase(seat);
    if (mixer_->floor() == seat || mixer_->pending() == seat) mixer_->barge(epochMS());
    if (sttSeat_ == seat) finishSTT(false);
    seatErrors_[seat] = kBlackHoleClockStopped;
  }
}

std::optional<RunningApp> Mirelo::runningGuest(const std::string& seat) {
  if (!isGuestSeat(seat)) return std::nullopt;
  return platform_.guestApps->runningGuest(seat);
}

std::optional<std::string> Mirelo::guestBundle(const std::string& seat) {
  if (auto running = runningGuest(seat)) return running->bundleID;
  if (!isGuestSeat(seat)) return std::nullopt;
  return platform_.guestApps->installedBundle(seat);
}

// The devices of all the guest's processes are judged together, and a process whose devices can't
// be read adds none. The mirelo:: prefix is needed because this method hides the free function of
// the same name.
GuestInputState Mirelo::guestInputState(const std::string& seat) {
  std::vector<DeviceID> inputs;
  for (const ProcessID process : appProcesses(seat))
    if (auto devices = platform_.taps->inputDevices(process)) inputs.insert(inputs.end(), devices->begin(), devices->end());
  return mirelo::guestInputState(inputs, platform_.devices->blackHoleDevice());
}

bool Mirelo::guestInputBlocked(const std::string& seat) { return guestInputState(seat) == GuestInputState::blocked; }

std::vector<ProcessID> Mirelo::appProcesses(const std::string& seat) {
  const auto running = runningGuest(seat);
  if (!running || running->bundleID.empty()) return {};
  std::vector<ProcessID> ids;
  // The added dot limits prefixes to whole parts: for "a.b", "a.b.helper" matches but "a.bc" does
  // not.
  for (const auto& process : platform_.taps->processes(*running))
    if (process.bundleID == running->bundleID || process.bundleID.starts_with(running->bundleID + "."))
      ids.push_back(process.id);
  return ids;
}

// Replaces a tap that was armed late once the guest's processes are known, if lateTapAction asks
// for it. With no process yet it returns with armedLate still set, so a later call tries again.
void Mirelo::reconcileLateTap(const std::string& seat) {
  auto it = taps_.find(seat);
  if (it == taps_.end() || !it->second->armedLate) return;
  const std::shared_ptr<GuestTap> old = it->second;
  const std::vector<ProcessID> current = appProcesses(seat);
  if (current.empty()) return;
  const std::vector<ProcessID> attached = old->attachedProcesses();
  // Cleared before the attempt, so a failed re-arm is not tried again.
  old->armedLate = false;
  bool rearmed = false;
  if (lateTapAction(current, attached) == LateTapAction::rearm) {
    auto fresh = GuestTap::create(seat, mixer_, platform_);
    if (!fresh) {
      callLog(seat + " tap re-arm failed; keeping bundle tap");
    } else {
      // The new tap takes over the callback and the map entry before the old one closes. Creating
      // it first means a failure leaves the old tap working.
      if (auto onAudio = old->onAudio()) (*fresh)->setOnAudio(*onAudio);
      (*fresh)->armedLate = false;
      taps_[seat] = std::move(*fresh);
      old->close();
      rearmed = true;
    }
  }
  std::string bundles;
  for (const auto& id : old->plan().bundleIDs) bundles += (bundles.empty() ? "" : ",") + id;
  callLog(seat + " tap armed late bundles=[" + bundles + "] processes=" + std::to_string(current.size()) +
          " attached=" + std::to_string(attached.size()) + " rearmed=" + (rearmed ? "true" : "false"));
}

// A seat only waiting for the floor is cut off too, or it could be given the floor after it left.
// Its unfinished words are discarded.
void Mirelo::gateDepartedSeat(const std::string& seat) {
  if (mixer_->floor() == seat || mixer_->pending() == seat) mixer_->barge(epochMS());
  if (sttSeat_ == seat) finishSTT(false);
}

// Needs an active room, the chair on the floor and no playback under way. Success only means that
// playback was set up: the id is kept and answered when the audio has drained or been interrupted.
RoomResult<> Mirelo::play(const std::string& path, std::int64_t id) {
  if (mixer_->floor() != "chair" || !mixer_->active() || playing_) return roomFailure(kChairWithoutFloor);
  const Recording recording = TRY(platform_.files->read(path));
  if (recording.samples.empty()) return roomFailure(kRecordingNotPCM);
  const double fileRate = recording.sampleRate;
  const double rate = mixer_->sampleRate();
  const double inputLength = static_cast<double>(recording.samples.size());
  // In double, so that no rate makes the length overflow; the played recording is bounded as
  // the file is.
  const double length = std::trunc(rate * inputLength / fileRate);
  // Written as negated comparisons so that NaN is refused too. A zero file rate has already gone
  // through the division above, but is caught here before the length becomes an integer.
  if (!(fileRate > 0) || !(length >= 0 && length < static_cast<double>(kLongestRecording)))
    return roomFailure(kRecordingInvalid);

  const auto n = static_cast<std::size_t>(length);
  std::vector<float> resampled(n);
  const std::size_t last = recording.samples.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Takes the sample at or before each moment, without interpolation. From 24,000 to 48,000 Hz,
    // output 3 reads input 1 (24,000 * 3 / 48,000 = 1.5, cut to 1), and min() keeps rounding from
    // reading past the end.
    const auto from = static_cast<std::size_t>(std::trunc(fileRate * static_cast<double>(i) / rate));
    resampled[i] = recording.samples[std::min(last, from)];
  }
  playRemaining_ = std::move(resampled);
  playOffset_ = 0;
  playing_ = true;
  playReplyID_ = id;
  finishSTT(true);
  return {};
}

// Called on each tick while playing. It hands over one slice whenever less than a slice is queued,
// which keeps the queue short enough for an interruption to take effect soon.
void Mirelo::chairFeed(const std::string& floor) {
  if (floor != "chair") {
    cancelPlayback();
    return;
  }
  const double rate = mixer_->sampleRate();
  const std::int64_t held = mixer_->queued("chair").value_or(0);
  const auto slice = static_cast<std::size_t>(std::trunc(kChairSliceSeconds * rate));
  if (held < static_cast<std::int64_t>(slice) && playOffset_ < playRemaining_.size()) {
    const std::size_t end = std::min(playOffset_ + slice, playRemaining_.size());
    mixer_->receive(std::span(playRemaining_).subspan(playOffset_, end - playOffset_), "chair", rate, epochMS());
    playOffset_ = end;
  } else if (held == 0 && playOffset_ >= playRemaining_.size()) {
    finishPlayback();
  }
}

void Mirelo::finishPlayback() {
  playing_ = false;
  playRemaining_.clear();
  playOffset_ = 0;
  mixer_->endPlayback(epochMS());
  // The exchange empties the id as it is read, so a later finish or cancel can't answer the same
  // request again.
  if (auto id = std::exchange(playReplyID_, std::nullopt)) answerLater(*id);
}

void Mirelo::cancelPlayback() {
  // Callers need not check first: with nothing playing there is no state to clear and no one to
  // answer.
  if (!playing_) return;
  playing_ = false;
  playRemaining_.clear();
  playOffset_ = 0;
  if (auto id = std::exchange(playReplyID_, std::nullopt))
    emit({{"id", *id}, {"ok", false}, {"error", kChairInterrupted}, {"status", health()}});
}

// Only the guest or user who holds the floor is transcribed, never the chair. A block is held
// back, added to the open utterance, used to open a new one, or dropped as silence.
void Mirelo::appendSTT(const AudioBlock& block, const std::string& seat) {
  if (!mixer_->active() || mixer_->muted() || mixer_->floor() != seat || seat == "chair") return;
  if (!platform_.recognizer->available()) return;
  const double now = epochMS();
  if (rms(block.samples) > kSttVoiceLevel) lastSttVoice_ = now;

  if (now <= mixer_->speechTailUntil()) {
    if (seat == "you") {
      // During the speech tail the user's latest blocks are kept, oldest dropped first, so that
      // the start of their words is not lost. Guests' blocks are dropped.
      micPreroll_.push_back(block);
      if (micPreroll_.size() > kMicPrerollBlocks) micPreroll_.erase(micPreroll_.begin());
    }
    return;
  }
  if (sttOpen_) {
    platform_.recognizer->append(sttRequest_, block);
    return;
  }
  if (!(now - lastSttVoice_ < kSttStartWindowMs || (seat == "you" && !micPreroll_.empty()))) return;

  // The new number ties recognizer callbacks to this utterance; recognized() ignores those that
  // carry an older one.
  const std::uint64_t generation = ++sttGeneration_;
  sttOpen_ = true;
  sttRequest_ = generation;
  sttSeat_ = seat;
  partial_.clear();
  platform_.recognizer->begin(
      generation, [weak = weak_from_this(), control = control_, generation, seat](std::uint64_t, std::string text,
                                                                                   bool final) {
        control->async([weak, generation, seat, text = std::move(text), final]() mutable {
          if (auto room = weak.lock()) room->recognized(generation, seat, std::move(text), final);
        });
      });
  if (seat == "you") {
    // Held blocks go in before the current one, so the recognizer hears them in the order they
    // were spoken.
    for (const auto& held : micPreroll_) platform_.recognizer->append(generation, held);
    micPreroll_.clear();
  }
  platform_.recognizer->append(generation, block);
}

void Mirelo::recognized(std::uint64_t generation, const std::string& seat, std::string text, bool final) {
  if (generation != sttGeneration_ || seat != sttSeat_) return;  // a closed utterance's late word
  partial_ = std::move(text);
  if (final) finishSTT(true);
}

// Text and seat are copied before the state is cleared, and the generation moves on even with
// nothing open, so late results no longer match. The line is emitted only if asked for, not empty
// and different from the last one emitted.
void Mirelo::finishSTT(bool publishLine) {
  const std::string text(core::trim(partial_));
  const std::string seat = sttSeat_;
  ++sttGeneration_;
  micPreroll_.clear();
  if (sttOpen_) {
    platform_.recognizer->cancel(sttRequest_);
    sttOpen_ = false;
  }
  sttSeat_.clear();
  partial_.clear();
  if (!publishLine || text.empty() || text == lastRecognized_) return;
  lastRecognized_ = text;
  emit({{"event", "line"}, {"line", {{"seat", seat}, {"text", text}, {"at", epochMS()}}}});
}

}  // namespace mirelo
