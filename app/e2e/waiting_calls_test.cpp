// The real program with three calls per hardware thread held open by what they wait on: the
// local model service, the calendar store's lock, a file dialog. Meanwhile every other command
// answers at once, Stop included; once the wait ends, every held call is answered.
//
// The model service's double takes the service's fixed port, so these tests hold a ctest
// resource lock on it.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/ollama_double.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::Json;
using testsupport::OllamaDouble;
using testsupport::Program;

// What a user may wait, from writing a call to reading its answer, while the others wait.
constexpr auto kAnswerBound = 100ms;

int waiting_calls() { return 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// A lock held by the test until release(): exclusive, on a file of its own.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << file;
    struct stat st {};
    // The kernel names a lock's file as "<major>:<minor>:<inode>", the device numbers in hex.
    if (::fstat(fd_, &st) == 0) file_ = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Processes waiting for this lock now, from the kernel's list of locks: "N: -> FLOCK ...
  // <major>:<minor>:<inode> ..." for each waiter.
  int waiters() const {
    std::ifstream locks("/proc/locks");
    int n = 0;
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string id, arrow, field;
      fields >> id >> arrow;
      if (arrow != "->") continue;
      while (fields >> field)
        if (field == file_) ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  std::string file_;
};

class WaitingCallsTest : public testsupport::IsolatedTest {
 protected:
  // Sends `count` calls and answers their ids.
  std::vector<std::int64_t> send_many(Program& program, std::string_view command, const Json& args, int count) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) ids.push_back(program.send(command, args));
    return ids;
  }

  // Waits until `held` answers `count`: every call has reached what holds it.
  template <class Held>
  bool held_all(Held held, int count) {
    const auto deadline = Clock::now() + Program::kWait;
    while (held() < count && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(held(), count) << "not every call reached what holds it";
    return held() == count;
  }

  // While the held calls wait: a log line and each Stop, answered well within the bound, and
  // none of the held calls answered.
  void others_answer_at_once(Program& program, const std::vector<std::int64_t>& held) {
    for (int round = 0; round < 3; ++round) {
      for (const auto& [command, args] :
           {std::pair{"app_log", Json{{"line", "while calls wait"}}}, std::pair{"computer_use_stop", Json::object()},
            std::pair{"voice_stop_speaking", Json::object()}, std::pair{"voice_barge_in", Json::object()}}) {
        const auto written = Clock::now();
        Json reply = program.wait_reply(program.send(command, args));
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - written);
        EXPECT_EQ(reply["ok"], true) << command << ": " << reply;
        EXPECT_LT(took, kAnswerBound) << command << " was answered after " << took.count() << " us";
      }
    }
    for (const auto& line : program.lines())
      for (std::int64_t id : held)
        EXPECT_FALSE(line.starts_with("{\"id\":" + std::to_string(id) + ",")) << "a held call was answered: "
                                                                                << line;
  }

  // Every held call is answered, each as `check` expects; the program then ends normally.
  template <class Check>
  void all_answered(Program& program, const std::vector<std::int64_t>& held, Check check) {
    for (std::int64_t id : held) check(program.wait_reply(id));
    const auto exit = program.finish();
    EXPECT_EQ(exit.code, 0) << exit.err;
  }
};

TEST_F(WaitingCallsTest, ChatsHeldOpenByTheModelService) {
  const int count = waiting_calls();
  OllamaDouble ollama(11434, static_cast<std::size_t>(count) + 8);  // every chat reaches it
  ollama.set_models({"qwen3:8b"});
  ollama.set_chat({.lines = {{OllamaDouble::content("Here.")}, {OllamaDouble::done(1, 1'000'000)}}});
  ollama.stall("/api/chat");
  Program program(env);
  const Json chat = {{"args", {{"messages", {{{"role", "user"}, {"content", "hello"}}}}}}};
  const auto held = send_many(program, "zun_chat_speak", chat, count);
  ASSERT_TRUE(held_all([&] { return static_cast<int>(ollama.stalled()); }, count));
  others_answer_at_once(program, held);

  ollama.release("/api/chat");
  all_answered(program, held, [](Json reply) {
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["value"]["text"], "") << "the barge-ins sent while it waited did not end the reply";
  });
}

TEST_F(WaitingCallsTest, CalendarSavesHeldBehindTheStoresLock) {
  const fs::path calendar = env.home() / ".local/share/calendars/local/home";
  fs::create_directories(calendar);
  testsupport::spill(calendar / "displayname", "Home");
  HeldLock lock(calendar / ".pendrel.lock");  // the store's own lock: every save waits for it
  const Json source = {{"provider", "mac"}, {"account", "local"}, {"id", "local/home"}, {"name", "Home"},
                       {"color", ""},       {"writable", true}};
  const Json edit = {{"id", nullptr},          {"calendar", source},     {"title", "Dentist"},
                     {"start", "2025-03-04T09:00:00+01:00"}, {"end", "2025-03-04T10:00:00+01:00"},
                     {"allDay", false},        {"timeZone", "Europe/Paris"}, {"location", ""}};
  const int count = waiting_calls();
  Program program(env, {.env = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"TZ", "Europe/Paris"}}});
  const auto held = send_many(program, "quil_calendar_save", {{"edit", edit}}, count);
  ASSERT_TRUE(held_all([&] { return lock.waiters(); }, count));
  others_answer_at_once(program, held);

  lock.release();
  all_answered(program, held, [](Json reply) {
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_TRUE(reply["value"]["id"].is_string()) << reply;
  });
  std::size_t items = 0;
  for (const auto& entry : fs::directory_iterator(calendar)) items += entry.path().extension() == ".ics";
  EXPECT_EQ(items, static_cast<std::size_t>(count));
}

TEST_F(WaitingCallsTest, FilePicksHeldByADialogThatStaysOpen) {
  // The program's file dialog is /usr/bin/zenity. In a mount namespace of the program's own,
  // a dialog double lies there over the real folder: it stays open until the test lets go of
  // its lock, then answers as a cancelled dialog.
  const fs::path upper = env.root() / "bin-upper", work = env.root() / "bin-work";
  fs::create_directories(upper);
  fs::create_directories(work);
  const fs::path lock_file = env.root() / "dialog.lock";
  HeldLock lock(lock_file);
  testsupport::spill(upper / "zenity", "#!/bin/sh\nexec /usr/bin/flock --shared '" + lock_file.string() + "' /bin/false\n");
  fs::permissions(upper / "zenity", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  auto namespaces = core::run_process({.program = "/usr/bin/unshare",
                                       .args = {"--mount", "--propagation", "private", "/bin/true"},
                                       .discard_output = true});
  if (!namespaces || !namespaces->success()) GTEST_SKIP() << "this user cannot make a mount namespace";

  const std::string in_namespace =
      "mount -t overlay overlay -o \"lowerdir=/usr/bin,upperdir=$1,workdir=$2\" /usr/bin && shift 2 && "
      "exec \"$0\" \"$@\"";
  // A display is named, so the dialog opens; it cannot be reached, so the program stays
  // headless. (GTK's start-up leaves allocations the sanitizer build's leak checker would report.)
  Program program(env, {.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", in_namespace,
                                 TOLVEKOS_BINARY, upper.string(), work.string()},
                        .env = {{"DISPLAY", ":65000"},
                                {"LSAN_OPTIONS", std::string("suppressions=") + TOLVEKOS_GTK_SUPPRESSIONS}},
                        .program = "/usr/bin/unshare"});
  const int count = waiting_calls();
  const auto held = send_many(program, "td_pick_file", Json::object(), count);
  ASSERT_TRUE(held_all([&] { return lock.waiters(); }, count));
  others_answer_at_once(program, held);

  lock.release();
  all_answered(program, held, [](Json reply) {
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["value"], nullptr) << reply;  // cancelled
  });
}

}  // namespace
