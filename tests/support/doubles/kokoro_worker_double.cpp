// A stand-in for the Kokoro voice worker, installed as a test voice folder's venv/bin/python.
// It ignores its arguments (the script name) and speaks the worker protocol from the working
// folder (the voice folder) as `double.json` there says, so tests can script every fault:
//
//   {"starts": [{"banner": "ok", "replies": ["fail", "ok"]}, ...], "write": true, "delay_ms": 0,
//    "copy_wav": "/path/of/a/real.wav"}
//
// Start k (counted in `starts.count`) follows starts[k], or answers "ok" throughout when the
// list is shorter. Banners: "ok", "none" (exit at once), "warning" (a line that is not JSON
// first), "not-ready", "not-ready-bare", "silent" (no banner, sleep), "close-input" (ready,
// then stop reading). Replies, one per request in order, then "ok": "ok" (the WAV written
// unless "write" is false: a copy of "copy_wav" when given, else a few bytes), "fail", "fail-bare", "exit", "garbage", "silent", "long".
// "delay_ms" waits before each reply. Every request line is appended to `requests.log` as "<start>:<line>", and "in <start>" /
// "out <start>" to `events.log` around each reply.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json read_config() {
  std::ifstream in("double.json");
  if (!in) return json::object();
  return json::parse(in, nullptr, false);
}

int next_start() {
  int count = 0;
  std::ifstream("starts.count") >> count;
  std::ofstream("starts.count", std::ios::trunc) << count + 1;
  return count;
}

void append(const char* file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

[[noreturn]] void sleep_then_exit() {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(0);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  const json config = read_config();
  const int start = next_start();
  json plan = json::object();
  if (config.contains("starts") && config["starts"].is_array() && start < static_cast<int>(config["starts"].size()))
    plan = config["starts"][start];
  const bool write_files = config.value("write", true);
  const std::string banner = plan.value("banner", "ok");
  const json replies = plan.value("replies", json::array());

  if (banner == "none") return 0;
  if (banner == "silent") sleep_then_exit();
  if (banner == "warning") say("Warning: onnxruntime could not find a GPU");
  if (banner == "not-ready") {
    say(R"({"ready": false, "error": "model file missing"})");
    return 2;
  }
  if (banner == "not-ready-bare") {
    say(R"({"ready": false})");
    return 2;
  }
  if (banner == "close-input") {
    ::close(STDIN_FILENO);  // before the ready line, so the first request meets a closed pipe
    say(R"({"ready": true, "load_ms": 7})");
    sleep_then_exit();
  }
  say(R"({"ready": true, "load_ms": 7})");

  std::string line;
  for (std::size_t n = 0; std::getline(std::cin, line); ++n) {
    append("requests.log", std::to_string(start) + ":" + line);
    append("events.log", "in " + std::to_string(start));
    if (const int delay = config.value("delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::string reply = n < replies.size() && replies[n].is_string() ? replies[n].get<std::string>() : "ok";
    if (reply == "exit") return 0;
    if (reply == "silent") sleep_then_exit();
    std::string answer;
    if (reply == "garbage") {
      answer = "this is not json";
    } else if (reply == "long") {
      answer = std::string(100 * 1024, 'x');
    } else if (reply == "fail") {
      answer = R"({"id": null, "ok": false, "error": "unknown voice: Warm"})";
    } else if (reply == "fail-bare") {
      answer = R"({"id": null, "ok": false})";
    } else {
      const json request = json::parse(line, nullptr, false);
      if (write_files && request.is_object() && request.contains("out") && request["out"].is_string()) {
        std::ofstream out(request["out"].get<std::string>(), std::ios::binary);
        if (const std::string real = config.value("copy_wav", ""); !real.empty())
          out << std::ifstream(real, std::ios::binary).rdbuf();
        else
          out << "RIFF....WAVE";
      }
      answer = R"({"id": 1, "ok": true, "ms": 12, "secs": 0.5})";
    }
    // Logged before the reply leaves, so a caller that has its reply also sees the line.
    append("events.log", "out " + std::to_string(start));
    say(answer);
  }
  return 0;
}
