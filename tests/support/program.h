#pragma once
// The driver for end-to-end tests: the real tolvekos binary, started headless inside a test's
// IsolatedEnv and driven over its standard input and output as the page in "main" would.
//
//   testsupport::IsolatedEnv env;
//   testsupport::Program program(env, {.args = {"tolvekos://settings"}});
//   core::Json reply = program.call("app_log", {{"line", "hi"}});   // {"id":1,"ok":true,...}
//   core::Json event = program.wait_event("whatsapp-status");       // {"event":...,"payload":...}
//   testsupport::Program::Exit exit = program.finish();             // end of input
//   EXPECT_EQ(exit.code, 0) << exit.err;
//
// Output is read all the time on a thread of the driver, so the program never blocks on a
// full pipe unless Options::read_output is false. Every wait has a generous deadline; a wait
// that runs out fails the test (ADD_FAILURE) and answers a null value. The destructor kills
// the program's process group if it still runs.
//
// Test programs that use it list E2E in their tolvekos_module(), so the binary is built first.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "tests/support/env.h"

namespace testsupport {

// How the program is started (Program::Options).
struct ProgramOptions {
  std::vector<std::string> args{};  // the program's arguments (launch links)
  // Applied after the driver's own: DISPLAY, WAYLAND_DISPLAY, TOLVEKOS_SELFTEST and
  // TOLVEKOS_SELFTEST_TYPED unset, so the program runs headless. A value sets the variable,
  // nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::string program{};    // empty: the tolvekos binary of this build
  bool read_output = true;  // false: nothing reads standard output until read_output()
};

// How a call is made: as another web view or from a remote page.
struct CallAs {
  std::string webview{};  // empty: "main"
  std::string origin{};   // empty: local
};

class Program {
 public:
  static constexpr std::chrono::seconds kWait{30};

  using Options = ProgramOptions;
  using As = CallAs;

  struct Exit {
    std::optional<int> code{};    // set when the program exited
    std::optional<int> signal{};  // set when a signal ended it
    std::string err{};            // everything it wrote on standard error
  };

  // Starts the program; a start that fails throws std::runtime_error.
  explicit Program(const IsolatedEnv& env, Options options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // Writes {"id":<next id>,"cmd":command,"args":args} (plus "webview"/"origin") and answers the
  // id. Ids count up from 1 per program.
  std::int64_t send(std::string_view command, core::Json args = core::Json::object(), const As& as = {});
  // Writes `line` and a line feed, as they stand.
  void send_line(std::string_view line);
  // Writes the bytes as they stand, without a line feed (a line in pieces).
  void send_bytes(std::string_view bytes);
  // Sends the call and waits for its reply: the whole reply object.
  core::Json call(std::string_view command, core::Json args = core::Json::object(), const As& as = {},
                  std::chrono::milliseconds wait = kWait);
  // Requests the file at `path` of the program's own address and waits for the answer.
  core::Json asset(std::string_view path, std::chrono::milliseconds wait = kWait);
  // Acts as the page in the child web view `webview` would ({"navigate": address, "gesture":
  // true}, {"title": text}, {"open": address}) and waits for the answer.
  core::Json page(std::string_view webview, core::Json action, std::chrono::milliseconds wait = kWait);
  // The reply to the call with this id, waiting for it.
  core::Json wait_reply(std::int64_t id, std::chrono::milliseconds wait = kWait);
  // The next event of this name that no earlier wait_event returned (events seen before the
  // call count), waiting for it.
  core::Json wait_event(std::string_view name, std::chrono::milliseconds wait = kWait);
  // The first output line for which `match` is true, waiting for it.
  std::string wait_line(const std::function<bool(std::string_view)>& match,
                        std::chrono::milliseconds wait = kWait);

  // Everything so far, in the order it was written.
  std::vector<core::Json> events() const;
  std::vector<std::string> lines() const;  // every output line, raw (without the line feed)
  std::string err() const;                 // standard error
  // The application log under the environment's HOME; empty when there is none.
  std::string log() const;

  // Starts reading standard output when Options::read_output was false.
  void read_output();
  // End of input: closes the program's standard input.
  void close_input();
  // Ends input, waits for the program to exit and for its output to end.
  Exit finish(std::chrono::milliseconds wait = kWait);
  // Sends a signal to the program (not its group).
  void signal(int signo);

 private:
  void read_loop();
  void take_line(std::string line);
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait, Pred pred);
  void kill_and_reap();

  std::filesystem::path home_;
  pid_t pid_ = -1;
  int in_ = -1;   // our end of its standard input
  int out_ = -1;  // our end of its standard output
  int err_ = -1;  // our end of its standard error
  std::int64_t next_id_ = 1;
  std::optional<int> status_;  // waitpid status once reaped

  mutable std::mutex mutex_;  // a leaf; guards the members below
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::map<std::string, core::Json> replies_;  // by the id's JSON text
  std::vector<core::Json> events_;
  std::map<std::string, std::size_t, std::less<>> events_taken_;  // per name: how many returned
  std::string err_text_;
  bool output_ended_ = false;
  bool reading_ = false;
  std::thread reader_;
};

// A copy of this build's program alone in `folder` (hard-linked where it can be), as a release
// laid out without the helpers the build puts beside it (the room's helper, the speech
// sidecar): its path, for Options::program.
std::filesystem::path program_copy(const std::filesystem::path& folder);

}  // namespace testsupport
