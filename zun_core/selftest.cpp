/*
 * Answers the front end's self-test questions from environment variables, all behind one
 * process-wide flag. selftest() sets the flag; until then selftest_phrase and selftest_typed
 * return null without reading the environment, and selftest_exit returns null without ending the
 * process. The variables are read again at each question, so the phrase given to selftest() is
 * only logged, never handed back.
 */
#include "zun_core/selftest.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/text.h"
#include "zun_core/folders.h"

namespace zun_core {

std::atomic<bool> SELFTEST{false};

void selftest(std::string_view phrase) {
  SELFTEST.store(true);
  log("selftest armed phrase=" + core::quote_for_log(phrase));
}

std::optional<std::string> selftest_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

core::Json selftest_phrase() {
  if (!SELFTEST.load()) return nullptr;
  auto phrase = selftest_variable("TOLVEKOS_SELFTEST");
  if (!phrase) return nullptr;
  return *phrase;
}

core::OrderedJson selftest_typed() {
  if (!SELFTEST.load()) return nullptr;
  const auto typed = selftest_variable("TOLVEKOS_SELFTEST_TYPED");
  if (!typed) return nullptr;

  std::uint64_t hold = 0;
  if (auto value = selftest_variable("TOLVEKOS_SELFTEST_HOLD")) {
    std::string_view digits = *value;
    // from_chars accepts no plus sign, so one is dropped by hand: "+5" gives 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hold);
    // A partial parse such as "5s" has already put 5 into hold, so it is set back to 0.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) hold = 0;
  }

  std::vector<std::string> messages;
  std::string_view rest = *typed;
  while (true) {
    const auto bar = rest.find('|');
    // With no bar left, substr(0, npos) is the whole rest, so the last piece is handled before the
    // loop ends; "a| b||" gives a and b.
    const std::string_view piece = core::trim(rest.substr(0, bar));
    if (!piece.empty()) messages.emplace_back(piece);
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  core::OrderedJson result = core::OrderedJson::object();
  result["messages"] = std::move(messages);
  result["holdSecs"] = hold;
  return result;
}

core::Json selftest_exit() {
  if (!SELFTEST.load()) return nullptr;
  // Logged first, because _exit does not return and runs no exit handlers.
  log("selftest done");
  ::_exit(0);
}

}  // namespace zun_core
