// A stand-in for the room's audio helper in "serve" mode: JSON lines on standard input and
// output, scripted by the scenario file <argv[0]>.scenario (none: every request succeeds at
// once). Every line it reads is appended to <argv[0]>.requests. Its status starts as the real
// helper's idle report, every key of it, and carries "pid" besides, so tests can tell one
// helper process from the next.
//
// Scenario: {"status": {...}, "greeting": [item...], "rules": [rule...]}
//   status    the status object it starts with (the replies carry the current one)
//   greeting  items written at start
//   rule      {"action": "floor" | "*", "times": n, "delay_ms": n, "ok": bool, "error": "...",
//              "patch": {...}, "reply_status": {...}, "no_reply": bool, "exit": code,
//              "stop_reading": bool, "emit": [item...]}
//             The first rule whose action matches and whose times are not used up applies:
//             patch is merged into the status, the reply ({"id", "ok", "status"} or with
//             "error") is written after delay_ms with reply_status merged into its status
//             only, emit items are written; exit ends the process at once without a reply;
//             stop_reading leaves standard input unread from then on.
//   item      {"after_ms": n, and one of: "patch": {...} (merged, then a status event),
//             "line": <any JSON> (written as it is), "raw": "text", "long_line_bytes": n,
//             "exit": code}
//   An exit (rule or item) may add "linger_ms": n and "linger_line": <any JSON>: a forked
//   child keeps standard output open that long after the exit, then writes the line.
// End of input ends the process with status 0, as the real helper does.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

std::mutex out_mutex;
std::mutex state_mutex;
json status = {{"active", false},
               {"floor", "none"},
               {"cooldownUntil", 0.0},
               {"revision", 0},
               {"amplitudes", {{"you", 0.0}, {"chair", 0.0}, {"dot", 0.0}, {"claude", 0.0}}},
               {"gates", {{"chair", true}, {"dot", true}, {"claude", true}}},
               {"bargeLatencyMs", 0.0},
               {"muted", false},
               {"supported", true},
               {"ready", true},
               {"blackholeInstalled", false},
               {"blackholeLoaded", false},
               {"appSeatsReady", false},
               {"blackholeFeedRunning", false},
               {"blackholeFeedFrames", 0},
               {"blackholeFeedSampleRate", 48000.0},
               {"blackholeFeedChannels", 2},
               {"blackholeFeedError", nullptr},
               {"eventPostingGranted", false},
               {"accessibilityGranted", false},
               {"discovery", json::object()},
               {"driverRestartRequired", false},
               {"joined", json::array()},
               {"lastFallback", ""},
               {"error", nullptr}};

void write_line(const std::string& text) {
  std::lock_guard lock(out_mutex);
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(1, p, left);
    if (n <= 0) return;  // the reader is gone
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

json current_status() {
  std::lock_guard lock(state_mutex);
  return status;
}

void merge_into_status(const json& patch) {
  std::lock_guard lock(state_mutex);
  for (auto it = patch.begin(); it != patch.end(); ++it) status[it.key()] = it.value();
}

[[noreturn]] void exit_now(const json& how) {
  if (how.contains("linger_ms") && ::fork() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(how["linger_ms"].get<int>()));
    if (how.contains("linger_line")) write_line(how["linger_line"].dump());
    ::_exit(0);
  }
  ::_exit(how["exit"].get<int>());
}

void write_item(const json& item) {
  if (item.contains("patch")) {
    merge_into_status(item["patch"]);
    write_line(json{{"event", "status"}, {"status", current_status()}}.dump());
  } else if (item.contains("line")) {
    write_line(item["line"].dump());
  } else if (item.contains("raw")) {
    write_line(item["raw"].get<std::string>());
  } else if (item.contains("long_line_bytes")) {
    write_line(std::string(item["long_line_bytes"].get<std::size_t>(), 'x'));
  } else if (item.contains("exit")) {
    exit_now(item);
  }
}

void after(int ms, std::function<void()> job) {
  if (ms <= 0) {
    job();
    return;
  }
  std::thread([ms, job = std::move(job)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    job();
  }).detach();
}

void emit_items(const json& items) {
  for (const auto& item : items) after(item.value("after_ms", 0), [item] { write_item(item); });
}

json* matching_rule(json& rules, std::vector<int>& used, const std::string& action) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& on = rules[i].value("action", std::string("*"));
    if (on != "*" && on != action) continue;
    if (rules[i].contains("times") && used[i] >= rules[i]["times"].get<int>()) continue;
    ++used[i];
    return &rules[i];
  }
  return nullptr;
}

}  // namespace

int main(int, char** argv) {
  const std::string self = argv[0];
  status["pid"] = ::getpid();
  json scenario = json::object();
  if (std::ifstream in(self + ".scenario"); in) scenario = json::parse(in);
  if (scenario.contains("status")) merge_into_status(scenario["status"]);
  json rules = scenario.value("rules", json::array());
  std::vector<int> used(rules.size(), 0);
  std::ofstream log(self + ".requests", std::ios::app);
  emit_items(scenario.value("greeting", json::array()));

  for (std::string line; std::getline(std::cin, line);) {
    log << line << "\n" << std::flush;
    json request = json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    const auto id = request.contains("id") && request["id"].is_number_integer() ? request["id"].get<std::int64_t>() : 0;
    const auto action = request.contains("action") && request["action"].is_string()
                            ? request["action"].get<std::string>()
                            : std::string("status");
    json rule = json::object();
    if (json* found = matching_rule(rules, used, action)) rule = *found;
    if (rule.contains("exit")) exit_now(rule);
    if (rule.contains("patch")) merge_into_status(rule["patch"]);
    emit_items(rule.value("emit", json::array()));
    if (!rule.value("no_reply", false)) {
      json reply = {{"id", id}, {"ok", rule.value("ok", true)}};
      if (rule.contains("error")) reply["error"] = rule["error"];
      json reply_status = current_status();
      const json extra = rule.value("reply_status", json::object());
      for (auto it = extra.begin(); it != extra.end(); ++it) reply_status[it.key()] = it.value();
      reply["status"] = reply_status;
      after(rule.value("delay_ms", 0), [reply] { write_line(reply.dump()); });
    }
    if (rule.value("stop_reading", false))
      for (;;) ::pause();
  }
  return 0;
}
