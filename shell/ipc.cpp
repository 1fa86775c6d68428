/*
 * Delivers a call's answer to its sink at most once, however many copies of the reply exist. Both
 * ways of answering take the sink out of the shared state under its mutex, then run it unlocked.
 * If nobody answers, destroying the state sends the error instead.
 */
#include "shell/ipc.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

namespace shell {

struct Reply::State {
  std::mutex mutex;
  Sink sink;
  bool sent = false;

  // Takes the sink out exactly once; the caller sends outside the lock.
  Sink take() {
    std::lock_guard lock(mutex);
    if (sent) return nullptr;
    sent = true;
    return std::exchange(sink, nullptr);
  }

  // Must not throw, as the destructor calls it too. A late reply arrives with the empty sink from
  // take and ends here.
  static void send(Sink sink, bool ok, core::OrderedJson value) noexcept {
    if (!sink) return;
    try {
      sink(ok, std::move(value));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: reply sink failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "shell: reply sink failed\n");
    }
  }

  ~State() {
    if (!sent) send(std::move(sink), false, core::OrderedJson(kNoReplyError));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(core::OrderedJson value) const {
  if (state_) State::send(state_->take(), true, std::move(value));
}

void Reply::reject(std::string error) const {
  if (state_) State::send(state_->take(), false, core::OrderedJson(std::move(error)));
}

bool Reply::sent() const {
  // A moved-from Reply has no state and counts as answered.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->sent;
}

}  // namespace shell
