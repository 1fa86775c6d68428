#pragma once
// Test fixture: a Bridge whose helper is the helper double, linked into the test's own folder
// as "Mirelo" so its scenario and request log sit beside it; the events it emits, recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "core/json.h"
#include "situation_room/bridge.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "voice/microphone.h"

namespace roomtest {

using namespace std::chrono_literals;
using core::Json;
using namespace situation_room;

struct Event {
  std::string name;
  Json payload;
};

class HelperTest : public testsupport::IsolatedTest {
 protected:
  HelperTest() {
    std::filesystem::create_symlink(TOLVEKOS_MIRELO_DOUBLE, helper());
    voice::CLAIMED = false;
  }

  std::filesystem::path helper() const { return env.root() / "Mirelo"; }
  void scenario(const Json& s) const { testsupport::spill(env.root() / "Mirelo.scenario", s.dump()); }
  // The request lines the double has read, over all its runs.
  std::vector<Json> sent() const {
    std::vector<Json> lines;
    std::istringstream in(testsupport::slurp(env.root() / "Mirelo.requests"));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  RoomServices services() {
    return {.kokoro_ready = [this] { return kokoro_ready.load(); },
            .synthesize = {},
            .stop_all = {},
            .emit = [this](std::string_view name, const Json& payload) { record(name, payload); },
            .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  }
  std::shared_ptr<Bridge> make_bridge(RoomServices s, RoomTimeouts timeouts = {}) {
    return Bridge::create({.helper = helper(), .timeouts = timeouts}, std::move(s));
  }

  void record(std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    changed_.notify_all();
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> audio_events() {
    std::vector<Json> out;
    for (auto& e : events())
      if (e.name == kAudioEvent) out.push_back(e.payload);
    return out;
  }
  // Waits, with a generous deadline, until `done` holds for the recorded events.
  template <class Pred>
  bool wait_for(Pred done, std::chrono::milliseconds at_most = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, at_most, [&] { return done(events_); });
  }
  bool wait_for_sent(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sent().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::atomic<bool> kokoro_ready = true;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The failure status the bridge publishes when its helper dies.
inline bool is_failure(const Json& status) { return status.value("error", Json()) == kGraphStoppedStatus; }

}  // namespace roomtest
