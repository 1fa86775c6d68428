#pragma once
// A store held in memory, for tests: it grants, refuses or never answers an access request,
// and holds whatever calendars and events a test gives it, incomplete ones included.

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/pendrel/store.h"

namespace pendrel {

class MemoryStore final : public Store {
 public:
  enum class Answer { grant, refuse, never };

  ~MemoryStore() override {
    for (auto& t : answering_) t.join();
  }

  Access status = Access::authorized;
  Answer answer = Answer::grant;
  std::vector<Calendar> calendar_list;
  std::vector<Event> event_list;
  bool refuse_saves = false;
  std::vector<Event> saved;  // every event saved, in order
  int requests = 0;          // access requests made

  Access access() override { return status; }

  // The answer comes from another thread, as the system's does.
  void request_access(std::function<void(bool)> done) override {
    ++requests;
    if (answer == Answer::never) return;
    const bool granted = answer == Answer::grant;
    if (granted) status = Access::authorized;
    answering_.emplace_back([done = std::move(done), granted] { done(granted); });
  }

  std::vector<Calendar> calendars() override { return calendar_list; }

  std::vector<Event> events(const Calendar& calendar, core::TimePoint start, core::TimePoint end) override {
    std::vector<Event> out;
    for (const auto& e : event_list) {
      if (e.calendar && e.calendar->id != calendar.id) continue;
      if (e.start && e.end && (*e.start >= end || *e.end <= start)) continue;
      out.push_back(e);
    }
    return out;
  }

  std::optional<Event> event(std::string_view id) override {
    for (const auto& e : event_list)
      if (e.id == id) return e;
    return std::nullopt;
  }

  core::Result<std::string> save(const Event& event) override {
    if (refuse_saves) return core::fail("refused");
    Event stored = event;
    if (stored.id.empty()) stored.id = "new-" + std::to_string(saved.size() + 1);
    auto same = std::find_if(event_list.begin(), event_list.end(), [&](const Event& e) { return e.id == stored.id; });
    if (same != event_list.end()) *same = stored;
    else event_list.push_back(stored);
    saved.push_back(stored);
    return stored.id;
  }

 private:
  std::vector<std::thread> answering_;
};

}  // namespace pendrel
