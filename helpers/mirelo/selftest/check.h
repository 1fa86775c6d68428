#pragma once
// The self-test's one counter and its one way of failing. Every passed check adds one; the
// first check that does not hold, or the first required operation that fails, writes
//   self-test failed at line <N> (<group>)[: <message>]
// to standard error and ends the process with status 1 at once: nothing unwinds through the
// code under test, so a check made inside a callback of that code (a start action, an audio
// handler) can never be taken for that callback's own failure.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/mirelo/failure.h"

namespace mirelo::selftest {

class Run {
 public:
  // Names the group whose checks follow, as the failure line shows it: "engine/5".
  void group(std::string name) { group_ = std::move(name); }
  const std::string& currentGroup() const { return group_; }

  void check(bool condition, std::source_location where = std::source_location::current()) {
    if (!condition) fail(where, {});
    ++checks_;
  }

  // An operation the run needs: its value, or the end of the run with its message. Not a check.
  template <class T>
  T must(RoomResult<T> result, std::source_location where = std::source_location::current()) {
    if (!result) fail(where, logText(result.error()));
    return std::move(*result);
  }
  void must(RoomResult<> result, std::source_location where = std::source_location::current()) {
    if (!result) fail(where, logText(result.error()));
  }

  std::int64_t checks() const { return checks_; }

 private:
  [[noreturn]] void fail(std::source_location where, std::string_view message) const;

  std::int64_t checks_ = 0;
  std::string group_;
};

// Writes `text` to standard error and ends the process with status 1.
[[noreturn]] void endRun(std::string_view text);

// The failure line, without its line feed; kept to one line whatever the message holds.
std::string failureLine(std::uint_least32_t line, std::string_view group, std::string_view message);

}  // namespace mirelo::selftest
