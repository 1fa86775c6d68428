// The real program under load, driven as a client would: many calls before reading, slow calls
// beside fast ones, end of input with calls pending, huge or odd lines.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/program.h"

namespace {

using core::Json;
using testsupport::Program;

class LoadTest : public testsupport::IsolatedTest {};

std::size_t replies_in(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.starts_with("{\"id\":");
  return n;
}

// Resident memory of a process, in KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(LoadTest, AClientThatWritesEverythingBeforeReadingGetsEveryReply) {
  constexpr int kCalls = 20000;
  Program program(env, {.read_output = false});
  for (int i = 0; i < kCalls; ++i) program.send("plugin:app|version");
  program.read_output();
  EXPECT_EQ(program.wait_reply(kCalls)["value"], "0.1.37");
  auto exit = program.finish();
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(replies_in(program.lines()), static_cast<std::size_t>(kCalls));
}

TEST_F(LoadTest, EndOfInputStillAnswersACallLongerThanAnyDrainLimit) {
  Program program(env);
  const auto id = program.send("oauth_await_result", {{"timeoutSecs", 12}});
  auto exit = program.finish(std::chrono::seconds(60));
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(program.wait_reply(id)["ok"], false);  // no sign-in was started: it times out
}

TEST_F(LoadTest, ASignalEndsTheProgramAtOnceWithCallsPending) {
  Program program(env);
  program.send("oauth_await_result", {{"timeoutSecs", 12}});
  EXPECT_EQ(program.call("plugin:app|version")["ok"], true);  // running, the slow call started
  program.signal(SIGTERM);
  auto exit = program.finish(std::chrono::seconds(5));
  EXPECT_EQ(exit.signal, SIGTERM);
}

TEST_F(LoadTest, AFastCommandIsNotQueuedBehindSlowOnes) {
  constexpr int kSlow = 100;
  Program program(env);
  for (int i = 0; i < kSlow; ++i) program.send("oauth_await_result", {{"timeoutSecs", 2}});
  EXPECT_EQ(program.call("app_log", {{"line", "fast"}})["value"], true);
  EXPECT_EQ(replies_in(program.lines()), 1u) << "a slow call answered before the fast one";
  program.finish();
  EXPECT_EQ(replies_in(program.lines()), static_cast<std::size_t>(kSlow) + 1);
}

TEST_F(LoadTest, CallsUnderNewLabelsLeaveNoMemoryBehind) {
  // A sanitizer build holds freed memory back in a quarantine; without one, memory is reused.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Program program(env, {.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}}});
  const std::string padding(1000, 'p');
  auto calls_from_new_labels = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) program.send("plugin:app|version", Json::object(), {.webview = padding + std::to_string(i)});
    EXPECT_EQ(program.wait_reply(program.send("plugin:app|version"))["ok"], true);
  };
  // In rounds, so what is measured is what labels leave behind, not how many calls a loaded
  // machine had in flight at once; the first ten let the allocator and the pool settle.
  for (int round = 0; round < 10; ++round) calls_from_new_labels(round * 1000, 1000);
  const long before = resident_kib(program.pid());
  for (int round = 10; round < 20; ++round) calls_from_new_labels(round * 1000, 1000);
  const long after = resident_kib(program.pid());
  EXPECT_LT(after - before, 4 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

TEST_F(LoadTest, AHugeMalformedLineGetsASmallErrorAndTheProgramGoesOn) {
  Program program(env);
  program.send_line("{\"id\":1,\"cmd\":\"" + std::string(16 << 20, 'a'));  // the string never ends
  const std::string refusal = program.wait_line([](std::string_view l) { return l.starts_with("{\"id\":null"); });
  EXPECT_LT(refusal.size(), 1024u);
  EXPECT_NE(refusal.find("invalid request: "), std::string::npos) << refusal;
  program.send_line("{\"id\":2,\"cmd\":\"" + std::string(1 << 20, 'c') + "\"}");
  const std::string unknown = program.wait_line([](std::string_view l) { return l.starts_with("{\"id\":2,"); });
  EXPECT_LT(unknown.size(), 1024u);
  EXPECT_EQ(program.call("plugin:app|version")["ok"], true);
}

TEST_F(LoadTest, IdsComeBackByteForByte) {
  Program program(env);
  for (const std::string id : {"123456789012345678901234567890", "1.50", "2e3"}) {
    program.send_line("{\"id\":" + id + ",\"cmd\":\"plugin:app|version\"}");
    const std::string line = program.wait_line([&](std::string_view l) { return l.starts_with("{\"id\":" + id + ","); });
    EXPECT_EQ(line, "{\"id\":" + id + ",\"ok\":true,\"value\":\"0.1.37\"}");
  }
}

}  // namespace
