/*
 * Runs an engine type E through its floor and guest-audio rules and keeps a small report.
 * guestIdentity, tapPlans and lateTaps call static functions of E and use no mixer, while the
 * groups behind floor() share one mixer and one render buffer, so each starts from what the group
 * before it left. handOver comes first because it sets the time base that staleAudio counts from.
 * Audio goes in through receive, mic or a guest tap and comes out through render, and the findings
 * go to the caller's Run.
 */
#pragma once
// The run's checks of the floor and of guest audio: which app is a seat's, which processes a
// guest tap follows and when a late tap is re-armed ("floor/1" to "floor/3"); then, on the
// floor mixer under test, the hand-over and its cooldown, tapped guest audio, stale audio after
// hand-overs, the barge-in's time bound, competing concurrent feeds and, given a recording of
// the chair's voice, real speech through the gate ("floor/4" to "floor/9").

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "helpers/mirelo/selftest/check.h"
#include "helpers/mirelo/selftest/engine_checks.h"
#include "helpers/mirelo/selftest/signals.h"

namespace mirelo::selftest {

// What the floor checks report.
struct FloorReport {
  // Milliseconds that floor/7 measured for a microphone block and the render after it; 0 until
  // then.
  double gateMs = 0;
  // Set by the last step of floor/9, so it stays false without a recording.
  bool recorded = false;
};

// E supplies both the Mixer type and the static functions, so a wrapped engine meets the same
// checks. The Run is held by reference and must outlive this object.
template <class E>
class FloorChecks {
 public:
  using Mixer = typename E::Mixer;

  explicit FloorChecks(Run& run) : run_(run) {
    mixer_->withFields([](auto& f) { f.active = true; });
  }

  void guestIdentity();
  void tapPlans();
  void lateTaps();
  // Everything on the floor mixer under test, in order; the recording only when given.
  void floor(const std::optional<std::string>& recording) {
    handOver();
    guestTaps();
    staleAudio();
    bargeGate();
    concurrentFeeds();
    if (recording) recordedChair(*recording);
  }

  FloorReport report() const { return report_; }

 private:
  // Refills the buffer first, so a sample the mixer leaves unwritten shows as kFeedPrefill and not
  // as the last block's audio. The span points into local_, which the next render overwrites.
  std::span<const float> render(double now) {
    std::fill(local_.begin(), local_.end(), kFeedPrefill);
    mixer_->render(local_, now);
    return local_;
  }
  // Gives the seat the floor at once, without setFloor's cooldown. floor and pending get the same
  // seat, so no hand-over is left under way.
  void holdFloor(std::string_view seat) {
    mixer_->withFields([&](auto& f) {
      f.cooldownUntil = 0;
      f.floor = f.pending = seatAt(seat);
    });
  }
  // The seat's level in the snapshot; none when it has no entry.
  std::optional<double> amplitude(std::string_view seat) {
    const core::Json levels = mixer_->snapshot()["amplitudes"];
    const auto found = levels.find(std::string(seat));
    if (found == levels.end() || !found->is_number()) return std::nullopt;
    return found->template get<double>();
  }

  void handOver();
  void guestTaps();
  void staleAudio();
  void bargeGate();
  void concurrentFeeds();
  void recordedChair(const std::string& path);

  Run& run_;
  FloorReport report_;
  std::shared_ptr<Mixer> mixer_ = std::make_shared<Mixer>();
  std::vector<float> local_ = std::vector<float>(kBlock);
  // Time base in epoch milliseconds. Times such as t_ + 6000 are handed to the mixer, not waited
  // for.
  double t_ = 0;
};

template <class E>
void FloorChecks<E>::guestIdentity() {
  run_.group("floor/1");
  // A guest app is its desktop entry; only the entry's file name counts, wherever it lies.
  run_.check(E::matchesGuest("dot", "/usr/share/applications/ChatGPT.desktop"));
  run_.check(E::matchesGuest("dot", "/home/owner/.local/share/applications/ChatGPT.desktop"));
  run_.check(!E::matchesGuest("dot", "/usr/share/applications/Codex.desktop"));
  run_.check(!E::matchesGuest("claude", "/usr/share/applications/ChatGPT.desktop"));
  const auto bundles = E::appBundles("dot");
  run_.check(std::vector<std::string_view>(bundles.begin(), bundles.end()) ==
             std::vector<std::string_view>{"com.openai.codex", "com.openai.chat"});
}

template <class E>
void FloorChecks<E>::tapPlans() {
  run_.group("floor/2");
  for (const std::string seat : {"dot", "claude"}) {
    const std::string b = seat == "dot" ? "com.openai.codex" : "com.anthropic.claudefordesktop";
    const std::string name = seat == "dot" ? "ChatGPT" : "Claude";
    const std::vector<ProcessID> none, two{41, 42}, one{41};
    const std::vector<std::string> noBundles, mixed{b, b + ".helper", ""}, own{b};

    run_.check(run_.must(E::guestTapPlan(seat, true, b, none, noBundles, true)) ==
               GuestTapPlan{{}, {b, b + ".helper"}, true});
    // mixed repeats b, adds its helper and ends in an empty identifier; the repeat and the empty
    // one must both drop out of the plan.
    run_.check(run_.must(E::guestTapPlan(seat, true, b, two, mixed, true)) ==
               GuestTapPlan{{41, 42}, {b, b + ".helper"}, true});
    // An app that is not running, or whose bundle identifier is absent or empty, is refused even
    // though process 41 is listed.
    for (const bool supported : {true, false}) {
      struct Unready {
        bool running;
        std::optional<std::string> bundle;
      };
      for (const Unready& u : {Unready{false, b}, Unready{true, std::nullopt}, Unready{true, ""}}) {
        const auto plan = E::guestTapPlan(seat, u.running, u.bundle, one, own, supported);
        run_.check(!plan && isRoomFailure(plan.error()) &&
                   replyText(plan.error()).find("Open " + name) != std::string::npos);
      }
    }
    // Without bundle support the plan can name only processes, so it needs at least one: {41}
    // gives a plan, an empty list the not-ready sentence.
    run_.check(run_.must(E::guestTapPlan(seat, true, b, one, own, false)) == GuestTapPlan{{41}, {}, false});
    const auto early = E::guestTapPlan(seat, true, b, none, noBundles, false);
    run_.check(!early && isRoomFailure(early.error()) && replyText(early.error()) == E::guestProcessNotReady(seat));
    const std::string notReady = E::guestProcessNotReady(seat);
    run_.check(notReady.find("gated") == std::string::npos &&
               notReady.find("intended conversation") == std::string::npos);
  }
}

// The first list is what runs now, the second what the tap holds. Nothing running means wait.
// Every current process held means attached, whatever the order and despite an extra such as 9.
// One not held, like 8 in the third case, means re-arm.
template <class E>
void FloorChecks<E>::lateTaps() {
  run_.group("floor/3");
  using P = std::vector<ProcessID>;
  run_.check(E::lateTapAction(P{}, P{}) == LateTapAction::wait);
  run_.check(E::lateTapAction(P{7, 8}, P{8, 7, 9}) == LateTapAction::attached);
  run_.check(E::lateTapAction(P{7, 8}, P{7}) == LateTapAction::rearm);
  run_.check(E::lateTapAction(P{7}, P{}) == LateTapAction::rearm);
}

template <class E>
void FloorChecks<E>::handOver() {
  run_.group("floor/4");
  t_ = E::epochMS();
  const std::string_view speakers[] = {"chair", "dot", "claude"};
  for (const std::string_view s : speakers) {
    mixer_->setFloor(s, t_);
    // At 449 ms the floor must still be empty and at 451 ms the seat must have it, which pins the
    // cooldown between the two.
    mixer_->tick(t_ + 449);
    run_.check(mixer_->snapshot()["floor"] == "none");
    auto feedAll = [&](double now) {
      // The speaker's own blocks carry 0.3 and the others 0.7, so sound from a seat without the
      // floor would change the rendered level.
      for (const std::string_view o : speakers) mixer_->receive(block(o == s ? 0.3f : 0.7f), o, 48'000, now);
    };
    feedAll(t_ + 449);
    run_.check(allEqual(render(t_ + 449), 0.0f));
    mixer_->tick(t_ + 451);
    feedAll(t_ + 451);
    run_.check(allNear(render(t_ + 451), 0.3f, kLocalTolerance));
    for (const std::string_view guest : {"dot", "claude"}) {
      const auto level = amplitude(guest);
      run_.check(level && std::fabs(*level - (guest == s ? 0.3 : 0.0)) < kLocalTolerance);
    }
    run_.check(mixer_->mic(block(0.2f), t_ + 500));
    run_.check(allEqual(render(t_ + 510), 0.0f));
    const core::Json snapshot = mixer_->snapshot();
    run_.check(snapshot["floor"] == "you");
    run_.check(snapshot["bargeLatencyMs"].is_number() && snapshot["bargeLatencyMs"].template get<double>() < 300);
    const core::Json& gates = snapshot["gates"];
    // all_of holds for an empty object, so the gates must also be shown to exist.
    run_.check(gates.is_object() && !gates.empty() &&
               std::all_of(gates.begin(), gates.end(), [](const core::Json& g) { return g == true; }));
  }
  mixer_->receive(block(0.8f), "chair", 48'000, t_ + 5000);
  run_.check(allEqual(render(t_ + 5000), 0.0f));
}

template <class E>
void FloorChecks<E>::guestTaps() {
  run_.group("floor/5");
  const auto levelOf = [](std::string_view seat) { return seat == "dot" ? 0.25f : 0.5f; };
  PCMBuffer tap({48'000, 2, true, CommonFormat::float32}, kBlock);
  for (const std::string_view s : {"dot", "claude"}) {
    mixer_->setFloor(s, 0);
    mixer_->tick(451);
    std::vector<std::string> heard;
    for (const std::string_view g : {"dot", "claude"}) {
      tap.fill(levelOf(g));
      const OnAudio onAudio = [&, g](AudioBlock audio) {
        run_.check(audio.samples.size() == kBlock && audio.samples.front() == levelOf(g));
        heard.emplace_back(g);
      };
      E::receiveGuestTap(tap.buffers(), g, 48'000, *mixer_, &onAudio, E::epochMS());
    }
    // Both taps were fed, but onAudio may have run only for the seat with the floor, and the
    // render must hold that seat's level alone.
    run_.check(heard == std::vector<std::string>{std::string(s)} && allEqual(render(E::epochMS()), levelOf(s)));
    const std::string_view other = s == "dot" ? "claude" : "dot";
    const auto own = amplitude(s);
    const auto others = amplitude(other);
    run_.check(own && *own == levelOf(s));
    run_.check(others && std::fabs(*others) == 0);
  }
}

// The chair's 4,800 samples, 100 ms at 48 kHz, are queued in its first turn and not rendered. The
// floor then goes to dot and back, and the chair's second turn must open in silence, not with the
// leftover.
template <class E>
void FloorChecks<E>::staleAudio() {
  run_.group("floor/6");
  mixer_->barge(E::epochMS());
  mixer_->setFloor("chair", t_ + 6000);
  mixer_->tick(t_ + 6500);
  mixer_->receive(block(0.55f, 4800), "chair", 48'000, t_ + 6500);
  mixer_->setFloor("dot", t_ + 6600);
  mixer_->tick(t_ + 7100);
  mixer_->setFloor("chair", t_ + 7200);
  mixer_->tick(t_ + 7700);
  run_.check(allEqual(render(t_ + 7700), 0.0f));
  // The last request came at 7200, and the tail must last at least 450 ms beyond it: 7200 + 450 =
  // 7650.
  run_.check(mixer_->speechTailUntil() >= t_ + 7650);
}

template <class E>
void FloorChecks<E>::bargeGate() {
  run_.group("floor/7");
  holdFloor("chair");
  mixer_->receive(block(0.6f, 4800), "chair", 48'000, E::epochMS());
  // A steady clock cannot jump as the wall clock can. It spans both calls, so the bound covers the
  // whole way from microphone block to silent render.
  const auto began = std::chrono::steady_clock::now();
  mixer_->mic(block(0.3f), E::epochMS());
  const std::span<const float> after = render(E::epochMS());
  const auto took = std::chrono::steady_clock::now() - began;
  report_.gateMs = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) / 1e6;
  run_.check(allEqual(after, 0.0f) && report_.gateMs < 300);
}

// Thirty blocks from each of three tasks meet in the mixer. A uniform 0.25 afterwards shows that
// the chair was heard and that neither guest's 0.75 got in.
template <class E>
void FloorChecks<E>::concurrentFeeds() {
  run_.group("floor/8");
  holdFloor("chair");
  std::vector<std::function<void()>> tasks;
  for (const std::string_view seat : {"chair", "dot", "claude"}) {
    tasks.emplace_back([this, seat] {
      const std::vector<float> samples = block(seat == "chair" ? 0.25f : 0.75f);
      for (int i = 0; i < 30; ++i) mixer_->receive(samples, seat, 48'000, E::epochMS());
    });
  }
  E::concurrently(std::move(tasks));
  run_.check(allNear(render(E::epochMS()), 0.25f, kLocalTolerance));
  mixer_->barge(E::epochMS());
  run_.check(allEqual(render(E::epochMS()), 0.0f));
}

template <class E>
void FloorChecks<E>::recordedChair(const std::string& path) {
  run_.group("floor/9");
  const Recording recording = run_.must(E::readRecording(path));
  holdFloor("chair");
  mixer_->withFields([](auto& f) {
    for (auto& ring : f.rings) ring.clear();
  });
  const double rate = recording.sampleRate;
  // A block at a lower rate grows on its way to the mixer's: from 22,050 to 48,000 Hz, say, by
  // 2.18, so three renders follow each block and the queue does not build up.
  const int renders = std::max(1, static_cast<int>(std::ceil(mixer_->sampleRate() / rate)));
  const std::span<const float> samples(recording.samples);
  double heard = 0;
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    mixer_->receive(samples.subspan(at, std::min<std::size_t>(kBlock, samples.size() - at)), "chair", rate,
                    E::epochMS());
    for (int i = 0; i < renders; ++i)
      for (const float x : render(E::epochMS())) heard += std::fabs(x);
  }
  run_.check(heard > 0);
  mixer_->barge(E::epochMS());
  run_.check(allEqual(render(E::epochMS()), 0.0f));
  report_.recorded = true;
}

}  // namespace mirelo::selftest
