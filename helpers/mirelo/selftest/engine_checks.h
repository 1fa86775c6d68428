/*
 * Drives a mixer and a fixture device with known signals and compares the samples, frame counts
 * and event logs with values worked out by hand. The three public entry points report through one
 * shared run. The feed checks pass a single mixer from step to step, each relying on the feed
 * state, listeners or start time that earlier ones left, so their order is fixed. The device
 * checks use a second mixer, filled by the fixture's cycles, and the start-up checks need no
 * mixer.
 */
#pragma once
// The run's checks of the audio engine: the BlackHole feed (formats, dither, seat routing,
// resampling, start and stop), the continuous device output on the fixture (open sequence,
// stream usage, every cycle rendered, close, failed opens, refused devices) and the audio
// graph's start-up functions. Groups "engine/1" to "engine/10", in this order.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helpers/mirelo/selftest/check.h"
#include "helpers/mirelo/selftest/signals.h"
#include "helpers/mirelo/values.h"

namespace mirelo::selftest {

// Must differ from both default devices below, because an open on either of those is expected to
// be refused.
inline constexpr DeviceID kBlackHoleID = 71;
inline constexpr RoomDefaultDevices kDefaults{11, 22};
inline constexpr double kFeedTolerance = 0.003001;  // the dither's peak and a margin
// The local render is held to its level far more tightly than the feed, with no allowance for
// dither.
inline constexpr double kLocalTolerance = 0.00001;

// Only for seats that seatIndex knows: the result is dereferenced without a test.
inline int seatAt(std::string_view seat) { return static_cast<int>(*seatIndex(seat)); }

// What the engine checks report.
struct EngineReport {
  // Stays 0 until dither48k() has measured it.
  double ditherRMS = 0;
};

// Takes the mixer, the fixture and the functions under test from `E`, so replacing one member of
// `E` changes what is checked without touching the checks.
template <class E>
class EngineChecks {
 public:
  using Mixer = typename E::Mixer;
  using Fixture = typename E::Fixture;

  explicit EngineChecks(Run& run) : run_(run) {}

  // The feed: formats, dither, routing, resampling, stop and start.
  void feed() {
    // dither48k() starts the feed at 48 kHz and the next two steps run on it. resampling()
    // restarts it at 44.1 kHz, the rate dither44k() reads at, and stoppedFeed() shuts it down.
    formats();
    dither48k();
    routing();
    echoMuteAndBarge();
    resampling();
    dither44k();
    stoppedFeed();
  }
  // The device output on the fixture.
  void deviceOutput() {
    // Ends with the output closed, so failedOpens() begins with the feed of `output_` stopped.
    continuousOutput();
    failedOpens();
  }
  void graphStart();

  EngineReport report() const { return report_; }

 private:
  // The events a successful open logs, in order: both stream directions are set before the device
  // starts. failedOpens() cuts this list at the step that fails.
  static const std::vector<std::string>& openSequence() {
    static const std::vector<std::string> sequence{"format", "create", "input-off", "output-on", "start"};
    return sequence;
  }
  static std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The samples are stereo, so there are twice `count` of them, laid out as `format` says: left
  // and right alternating for f48i_, all left and then all right for f44p_.
  std::vector<float> feedBlock(const AudioFormat& format, std::uint32_t count, double now) {
    return feedBuffer(*blackHole_, format, count, now);
  }
  // A local render of the given mixer into the run's output buffer, pre-filled.
  std::span<const float> renderLocal(Mixer& mixer, double now) {
    // The render has to write the whole block, silence included, since a skipped sample would keep
    // the prefill. The returned span views `local_`, so the next call overwrites it.
    std::fill(local_.begin(), local_.end(), kFeedPrefill);
    mixer.render(local_, now);
    return local_;
  }
  bool feedRunning(Mixer& mixer) { return mixer.feedState().running; }
  // Samples waiting for one seat, counted at the feed's rate and not at the sender's.
  std::int64_t feedRing(std::string_view seat) {
    return blackHole_->withFields([&](auto& f) { return f.blackHoleFeed.ring(seat)->count(); });
  }
  // Every open shares `output_`, so a feed that one open leaves running is visible to the checks
  // of the next.
  RoomResult<std::unique_ptr<BlackHoleOutput>> open(const std::shared_ptr<Fixture>& fixture, DeviceID device = kBlackHoleID) {
    return E::openOutput(device, kDefaults, output_, fixture);
  }
  // One device cycle into the device buffer, pre-filled.
  void cycle(Fixture& fixture) {
    device_.fill(kDevicePrefill);
    fixture.render(device_);
  }
  // The default argument is evaluated at the call, so a failure is reported at the calling check
  // and not at this helper.
  void checkDeviceNoise(std::source_location where = std::source_location::current()) {
    checkNoiseFloor(run_, device_.channel(0), where);
    checkNoiseFloor(run_, device_.channel(1), where);
  }

  void formats();
  void dither48k();
  void routing();
  void echoMuteAndBarge();
  void resampling();
  void dither44k();
  void stoppedFeed();
  void continuousOutput();
  void failedOpens();

  Run& run_;
  EngineReport report_;
  // Between them the two formats cover both rates and both sample layouts.
  const AudioFormat f48i_{48'000, 2, true, CommonFormat::float32};
  const AudioFormat f44p_{44'100, 2, false, CommonFormat::float32};
  // Read directly through feedBlock(), while `output_` is read by the device cycles. Keeping them
  // apart lets each frame count be predicted exactly.
  std::shared_ptr<Mixer> blackHole_ = std::make_shared<Mixer>();
  std::shared_ptr<Mixer> output_ = std::make_shared<Mixer>();
  std::vector<float> local_ = std::vector<float>(kBlock);
  PCMBuffer device_{standardFormat(48'000, 2), kBlock};
  // The moment routing() hands over the floor; echoMuteAndBarge() times its own steps from it.
  double t0_ = 0;
};

template <class E>
void EngineChecks<E>::formats() {
  run_.group("engine/1");
  for (const AudioFormat& source : {f48i_, f44p_}) {
    const AudioFormat made = run_.must(E::blackHoleOutputFormat(streamDescription(source)));
    run_.check(made.sampleRate == source.sampleRate);
    run_.check(made.channels == 2);
    run_.check(made.interleaved == source.interleaved);
  }
  // A refusal has to be a room failure; an error of another kind does not count.
  auto refused = [](const RoomResult<AudioFormat>& made) { return !made && isRoomFailure(made.error()); };
  run_.check(refused(E::blackHoleOutputFormat(streamDescription(standardFormat(48'000, 1)))));
  run_.check(refused(E::blackHoleOutputFormat(streamDescription({48'000, 2, true, CommonFormat::int16}))));
  StreamDescription nan = streamDescription(f48i_);
  // NaN is false in every ordered comparison, so a test for "too low" or "too high" alone would
  // let it through.
  nan.sampleRate = std::nan("");
  run_.check(refused(E::blackHoleOutputFormat(nan)));
}

template <class E>
void EngineChecks<E>::dither48k() {
  run_.group("engine/2");
  // Holds only for a mixer whose feed has not been started, so this group must be the first to
  // start it.
  run_.check(!feedRunning(*blackHole_));
  run_.must(blackHole_->withFields([](auto& f) { return RoomResult<>(f.blackHoleFeed.start(48'000)); }));
  const auto state = blackHole_->feedState();
  run_.check(state.running);
  run_.check(state.sampleRate == 48'000);

  double sum = 0, squares = 0;
  std::size_t count = 0;
  for (int pass = 0; pass < 200; ++pass) {
    const std::vector<float> samples = feedBlock(f48i_, kBlock, E::epochMS());
    checkNoiseFloor(run_, samples);
    bool left = false, right = false;
    // Even positions are left and odd ones right. Each channel needs a nonzero sample in each
    // block, so dither on one side only is caught.
    for (std::size_t i = 0; i < samples.size(); ++i) (i % 2 ? right : left) |= samples[i] != 0;
    run_.check(left);
    run_.check(right);
    // The cast makes the product and the sum double, which keeps tiny squares from being lost over
    // 192,000 samples.
    for (const float x : samples) sum += x, squares += static_cast<double>(x) * x;
    count += samples.size();
  }
  report_.ditherRMS = std::sqrt(squares / static_cast<double>(count));
  // A triangular spread with a peak of 0.003 has an RMS of 0.003 / √6, about 0.00122, and fits. A
  // uniform spread with that peak would give about 0.00173 and fail.
  run_.check(report_.ditherRMS > 0.00115 && report_.ditherRMS < 0.0013);
  run_.check(std::fabs(sum / static_cast<double>(count)) < 0.00001);
  // Frames, not samples: 200 blocks of 480 make 96,000, although twice as many samples were read.
  run_.check(blackHole_->feedState().frames == 96'000);
}

template <class E>
void EngineChecks<E>::routing() {
  run_.group("engine/3");
  blackHole_->withFields([](auto& f) {
    f.active = true;
    f.blackHoleListeners = {};
    // Claude is the only listener, so the feed should carry every other seat and drop Claude's own
    // voice.
    f.blackHoleListeners[seatAt("claude")] = true;
  });
  t0_ = E::epochMS();
  // Late enough for a new holder to be heard: the next group finds the feed still quiet 100 ms
  // after a handover and open at 451 ms.
  const double heard = t0_ + 451;
  for (const std::string_view s : audioSeats) {
    blackHole_->setFloor(s, t0_);
    blackHole_->tick(heard);
    // All seats talk at once, the holder at 0.4 and the others at 0.9, so a leak from a seat
    // without the floor would shift the level well past the tolerance.
    for (const std::string_view o : audioSeats) blackHole_->receive(block(o == s ? 0.4f : 0.9f), o, 48'000, heard);
    const std::vector<float> fed = feedBlock(f48i_, kBlock, heard);
    // The feed carries the holder at half level, 0.4 becoming 0.2, and only dither while Claude
    // holds the floor.
    run_.check(fed.size() == 2 * kBlock && allNear(fed, s == "claude" ? 0.0f : 0.2f, kFeedTolerance));
    // The local side plays at full level and leaves out "you", who would otherwise hear their own
    // voice.
    run_.check(allNear(renderLocal(*blackHole_, heard), s == "you" ? 0.0f : 0.4f, kLocalTolerance));
  }
}

template <class E>
void EngineChecks<E>::echoMuteAndBarge() {
  run_.group("engine/4");
  blackHole_->withFields([](auto& f) {
    f.blackHoleListeners = {};
    // Two listeners share one feed. With dot speaking, nothing may be fed even though Claude
    // listens too, because dot would hear itself.
    f.blackHoleListeners[seatAt("dot")] = f.blackHoleListeners[seatAt("claude")] = true;
    f.floor = seatAt("dot");
    // Setting the fields directly with no cooldown skips the wait that setFloor() brings, so
    // silence here can only come from the echo rule.
    f.cooldownUntil = 0;
  });
  blackHole_->receive(block(0.6f), "dot", 48'000, E::epochMS());
  checkNoiseFloor(run_, feedBlock(f48i_, kBlock, E::epochMS()));

  blackHole_->withFields([](auto& f) { f.floor = seatAt("chair"); });
  blackHole_->receive(block(0.6f), "chair", 48'000, E::epochMS());
  // Muted after the block was received: audio that is already queued must be held back as well.
  blackHole_->withFields([](auto& f) { f.muted = true; });
  checkNoiseFloor(run_, feedBlock(f48i_, kBlock, E::epochMS()));
  blackHole_->withFields([](auto& f) { f.muted = false; });

  // The same handover is read twice: at 100 ms the feed is still quiet, and at 451 ms the
  // microphone's 0.4 comes through as 0.2.
  blackHole_->setFloor("you", t0_);
  checkNoiseFloor(run_, feedBlock(f48i_, kBlock, t0_ + 100));

  blackHole_->tick(t0_ + 451);
  blackHole_->mic(block(0.4f), t0_ + 451);
  run_.check(allNear(feedBlock(f48i_, kBlock, t0_ + 451), 0.2f, kFeedTolerance));

  blackHole_->barge(t0_ + 500);
  checkNoiseFloor(run_, feedBlock(f48i_, kBlock, t0_ + 1000));
}

template <class E>
void EngineChecks<E>::resampling() {
  run_.group("engine/5");
  blackHole_->withFields([](auto& f) {
    f.floor = seatAt("chair");
    f.cooldownUntil = 0;
  });
  // Sends 441 samples one at a time. At 48 kHz they make 441 × 48,000 / 44,100 = 480, which comes
  // out only if the resampler carries its fractional position from call to call; rounding each
  // call by itself would give 441.
  for (int i = 0; i < 441; ++i) blackHole_->receive(block(0.4f, 1), "chair", 44'100, E::epochMS());
  run_.check(feedRing("chair") == 480);
  const std::vector<float> rising = feedBlock(f48i_, kBlock, E::epochMS());
  // The first four samples, two stereo frames, are left out to give the resampled signal room to
  // rise to its level.
  run_.check(allNear(std::span(rising).subspan(4), 0.2f, kFeedTolerance));

  blackHole_->withFields([](auto& f) { f.blackHoleFeed.stop(); });
  run_.check(!feedRunning(*blackHole_));
  // Stopping must empty the ring of every seat, or samples made for 48 kHz would be played at 44.1
  // kHz after the restart.
  run_.check(blackHole_->withFields([](auto& f) {
    return std::all_of(audioSeats.begin(), audioSeats.end(),
                       [&](std::string_view seat) { return f.blackHoleFeed.ring(seat)->count() == 0; });
  }));

  run_.must(blackHole_->withFields([](auto& f) { return RoomResult<>(f.blackHoleFeed.start(44'100)); }));
  blackHole_->receive(block(0.4f), "chair", 48'000, E::epochMS());
  // The opposite direction: a block of 480 samples shrinks to 480 × 44,100 / 48,000 = 441.
  run_.check(feedRing("chair") == 441);
  run_.check(allNear(feedBlock(f44p_, 441, E::epochMS()), 0.2f, kFeedTolerance));

  const std::vector<float> wild{std::nanf(""), INFINITY, 2.0f, -2.0f};
  blackHole_->receive(wild, "chair", 44'100, E::epochMS());
  const std::vector<float> tamed = feedBlock(f44p_, 4, E::epochMS());
  // Full scale is 1.0, halved to 0.5 by the feed, plus 0.003 of dither. The 2.0 and the infinity
  // therefore have to be limited before they are halved, and the NaN replaced.
  run_.check(std::all_of(tamed.begin(), tamed.end(), [](float x) { return std::isfinite(x) && std::fabs(x) <= 0.503f; }));
}

template <class E>
void EngineChecks<E>::dither44k() {
  run_.group("engine/6");
  for (int pass = 0; pass < 200; ++pass) {
    // 441 frames are 10 ms at this rate, as 480 are at 48 kHz.
    const std::vector<float> samples = feedBlock(f44p_, 441, E::epochMS());
    checkNoiseFloor(run_, samples);
    const std::span<const float> all(samples);
    auto sounding = [](std::span<const float> half) {
      return std::any_of(half.begin(), half.end(), [](float x) { return x != 0; });
    };
    // The layout is planar, so the first 441 samples are the left channel and the last 441 the
    // right.
    run_.check(sounding(all.first(441)));
    run_.check(sounding(all.last(441)));
  }
}

template <class E>
void EngineChecks<E>::stoppedFeed() {
  run_.group("engine/7");
  blackHole_->withFields([](auto& f) { f.blackHoleFeed.stop(); });
  const std::uint64_t frames = blackHole_->feedState().frames;
  // A stopped feed gives exact zeros, without even dither, and its frame count stands still.
  run_.check(allEqual(feedBlock(f44p_, kBlock, E::epochMS()), 0.0f));
  run_.check(blackHole_->feedState().frames == frames);
  run_.check(!feedRunning(*blackHole_));

  auto start = [&](bool voiceProcessing) -> RoomResult<> {
    // Only the attempt after the failed one: its stop must have run before it.
    if (!voiceProcessing) run_.check(!feedRunning(*blackHole_));
    // The feed starts before the attempt fails, so the failure leaves something running that the
    // fallback has to stop.
    run_.must(blackHole_->withFields([](auto& f) { return RoomResult<>(f.blackHoleFeed.start(48'000)); }));
    if (voiceProcessing) return roomFailure("Synthetic engine start failure");
    return {};
  };
  auto stop = [&] { blackHole_->withFields([](auto& f) { f.blackHoleFeed.stop(); }); };
  const RoomResult<bool> started = E::startWithVoiceProcessingFallback(start, stop);
  // The value is true when the start succeeded without voice processing, on the second attempt.
  run_.check(started.has_value() && *started);
  run_.check(feedRunning(*blackHole_));
  stop();
  run_.check(!feedRunning(*blackHole_));
}

template <class E>
void EngineChecks<E>::continuousOutput() {
  run_.group("engine/8");
  auto fixture = std::make_shared<Fixture>();
  std::unique_ptr<BlackHoleOutput> output = run_.must(open(fixture));
  run_.check(fixture->events() == openSequence());
  run_.check(feedRunning(*output_));
  const auto& usage = fixture->usage();
  run_.check(usage.size() == 2);
  // The size is tested again in each condition so that indexing stays in bounds when the check
  // above has failed. Two input streams are expected off and three output streams on.
  run_.check(usage.size() == 2 && usage[0].scope == StreamScope::input &&
             usage[0].flags == std::vector<std::uint32_t>{0, 0});
  run_.check(usage.size() == 2 && usage[1].scope == StreamScope::output &&
             usage[1].flags == std::vector<std::uint32_t>{1, 1, 1});
  run_.check(std::all_of(usage.begin(), usage.end(), [](const auto& u) { return u.matchesIO; }));

  for (int i = 0; i < 100; ++i) {
    cycle(*fixture);
    checkDeviceNoise();
  }
  run_.check(output_->feedState().frames == 48'000);

  output_->withFields([](auto& f) {
    f.active = true;
    f.blackHoleListeners = {};
    f.blackHoleListeners[seatAt("claude")] = true;
    f.floor = seatAt("chair");
  });
  // Received audio that is itself silent: the device must still get its noise floor, while the
  // local render is exactly zero.
  run_.check(output_->receive(block(0.0f), "chair", 48'000, E::epochMS()));
  cycle(*fixture);
  checkDeviceNoise();
  run_.check(allEqual(renderLocal(*output_, E::epochMS()), 0.0f));

  output_->withFields([](auto& f) { f.floor = Mixer::kNone; });
  for (int pass = 0; pass < 390; ++pass) {
    // Alternates muted and unmuted with nobody on the floor; neither state may interrupt the noise
    // or the frame count.
    output_->withFields([&](auto& f) { f.muted = pass % 2 == 0; });
    for (int i = 0; i < 100; ++i) cycle(*fixture);
    checkDeviceNoise();
  }
  // 100 cycles, then 1, then 390 × 100 make 39,101 cycles, and at 480 frames each that is
  // 18,768,480. A single dropped cycle would show.
  run_.check(output_->feedState().frames == 18'768'480);
  // No new event: the device was neither stopped nor reopened through silence and muting.
  run_.check(fixture->events() == openSequence());

  output->close();
  // Closing again must do nothing, so the log gains a single "close".
  output->close();
  run_.check(fixture->events() == concat(openSequence(), {"close"}));
  run_.check(!feedRunning(*output_));
  run_.check(!fixture->hasCallback());
  const auto& devices = fixture->devices();
  run_.check(std::all_of(devices.begin(), devices.end(), [](DeviceID d) { return d == kBlackHoleID; }));
}

template <class E>
void EngineChecks<E>::failedOpens() {
  run_.group("engine/9");
  const std::vector<std::string>& sequence = openSequence();
  for (const char* failure : {"create", "input-off", "output-on", "start"}) {
    auto fixture = std::make_shared<Fixture>(failure);
    const auto opened = open(fixture);
    run_.check(!opened && isRoomFailure(opened.error()));
    // One past the failing step, because the fixture logs a step even when it fails.
    const auto upTo = std::find(sequence.begin(), sequence.end(), failure) + 1;
    std::vector<std::string> expected(sequence.begin(), upTo);
    // A failed "create" leaves nothing to close; later failures do. For "output-on" the log is
    // format, create, input-off, output-on, close.
    if (std::string_view(failure) != "create") expected.push_back("close");
    run_.check(fixture->events() == expected);
    run_.check(!feedRunning(*output_));
  }

  auto fixture = std::make_shared<Fixture>();
  // Lives outside `start`, so the output opened by the failed attempt stays open until `stop`
  // closes it.
  std::unique_ptr<BlackHoleOutput> held;
  auto start = [&](bool voiceProcessing) -> RoomResult<> {
    run_.check(!held && !feedRunning(*output_));
    held = run_.must(open(fixture));
    if (voiceProcessing) return roomFailure("Synthetic graph failure after feeder start");
    return {};
  };
  auto stop = [&] {
    // An explicit close followed by destruction: the log checked below allows one "close" for the
    // two.
    if (held) held->close();
    held.reset();
  };
  const RoomResult<bool> started = E::startWithVoiceProcessingFallback(start, stop);
  run_.check(started.has_value() && *started);
  run_.check(feedRunning(*output_));
  run_.check(fixture->events() == concat(concat(sequence, {"close"}), sequence));

  // This time nothing calls close(), so the destructor has to do it.
  held.reset();
  run_.check(fixture->events() == concat(concat(concat(sequence, {"close"}), sequence), {"close"}));
  run_.check(!feedRunning(*output_));
  run_.check(!fixture->hasCallback());

  auto refusing = std::make_shared<Fixture>();
  for (const DeviceID device : {kDefaults.input, kDefaults.output}) {
    const auto opened = open(refusing, device);
    run_.check(!opened && isRoomFailure(opened.error()));
  }
  // Default devices are turned away before the hardware is touched: not even "format" is logged.
  run_.check(refusing->events().empty());
}

template <class E>
void EngineChecks<E>::graphStart() {
  run_.group("engine/10");
  {
    const AudioFormat input = standardFormat(48'000, 3);
    const AudioFormat output = standardFormat(48'000, 2);
    const AudioFormat client = run_.must(E::monoClientFormat(input, output));
    run_.check(client.channels == 1);
    run_.check(client.sampleRate == 48'000);
    run_.check(client.common == CommonFormat::float32);
    run_.check(!client.interleaved);
    run_.check(input.channels == 3);
    run_.check(output.channels == 2);
  }
  {
    // With different rates the client follows the input, 44,100, which the equal rates above could
    // not show.
    const AudioFormat client = run_.must(E::monoClientFormat(standardFormat(44'100, 2), standardFormat(48'000, 2)));
    run_.check(client.sampleRate == 44'100);
    run_.check(client.channels == 1);
  }

  std::vector<std::string> records;
  auto recordingStop = [&] { records.push_back("stop"); };
  {
    auto start = [&](bool voiceProcessing) -> RoomResult<> {
      records.push_back(voiceProcessing ? "voice" : "plain");
      return {};
    };
    const RoomResult<bool> started = E::startWithVoiceProcessingFallback(start, recordingStop);
    // False means voice processing started at the first attempt, so there was neither a stop nor a
    // second start.
    run_.check(started.has_value() && !*started);
    run_.check(records == std::vector<std::string>{"voice"});
  }

  // What a partial start leaves behind that its stop must undo.
  struct Graph {
    bool enginePrepared = false;
    bool micTapInstalled = false;
    bool sourceAttached = false;
    bool clear() const { return !enginePrepared && !micTapInstalled && !sourceAttached; }
    bool set() const { return enginePrepared && micTapInstalled && sourceAttached; }
  };
  // "enable" fails before anything is set up; "initialize" fails with the engine and the tap in
  // place but no source. Both must lead to the same stop and plain retry.
  for (const std::string_view phase : {"enable", "initialize"}) {
    records.clear();
    Graph graph;
    auto start = [&](bool voiceProcessing) -> RoomResult<> {
      records.push_back(voiceProcessing ? "voice" : "plain");
      if (voiceProcessing) {
        if (phase == "enable") return roomFailure("Voice processing enable failed");
        graph.enginePrepared = graph.micTapInstalled = true;
        return otherFailure("OSStatus error -10875");
      }
      // Fails if the fallback retries before its stop has cleared what the first attempt left.
      run_.check(graph.clear());
      graph.enginePrepared = graph.micTapInstalled = graph.sourceAttached = true;
      return {};
    };
    auto stop = [&] {
      records.push_back("stop");
      graph = Graph{};
    };
    const RoomResult<bool> started = E::startWithVoiceProcessingFallback(start, stop);
    run_.check(started.has_value());
    run_.check(records == std::vector<std::string>{"voice", "stop", "plain"});
    // The successful retry must be left standing, with no stop after it.
    run_.check(graph.set());
  }

  records.clear();
  auto failing = [&](bool voiceProcessing) -> RoomResult<> {
    records.push_back(voiceProcessing ? "voice" : "plain");
    return otherFailure("OSStatus error -10875");
  };
  const RoomResult<bool> failed = E::startWithVoiceProcessingFallback(failing, recordingStop);
  // The attempts return errors of another kind, but the caller must get a room failure with the
  // fixed start-up text.
  run_.check(!failed && isRoomFailure(failed.error()) && replyText(failed.error()) == graphStartFailure);
  // The second failure is cleaned up too, hence the final "stop".
  run_.check(records == std::vector<std::string>{"voice", "stop", "plain", "stop"});
}

}  // namespace mirelo::selftest
