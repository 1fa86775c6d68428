#pragma once
// A stand-in for a command-line tool: an executable shell script <bin>/<name> that records
// every invocation and then behaves as the test says.
//
//   FakeTool tool(env.bin(), "id");
//   tool.prints("Ada Lovelace\n").exits(0);
//   ... run the code under test ...
//   EXPECT_EQ(tool.calls().at(0).argv, (std::vector<std::string>{"-F"}));
//
// Each run: records its arguments, the variables named by records_env() and its standard input
// (read to the end unless ignores_stdin(), or when stdin is a terminal), then does its file
// actions (writes_file, copies_file) in the order they were set, then its shell action
// (runs_shell), then sleeps if asked, then writes the configured standard output and standard
// error and exits with the configured code.
// The behaviour is read from files beside the script at each run, so it can be changed
// between runs. Defaults: no output, exit code 0, no sleep.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A path that a run takes from its own arguments: the last argument, the one after `option`,
// or the rest of the first one beginning with `prefix`; then `suffix` is appended. A run whose
// arguments hold no such path (no arguments, no such option or prefix) skips the action.
//   ArgPath::last()                       screencapture ... out.png
//   ArgPath::after("-of", ".txt")         whisper-cli ... -of dir/note   -> dir/note.txt
//   ArgPath::prefixed("--screenshot=")    chrome --screenshot=out.png
struct ArgPath {
  enum class From { last, after_option, with_prefix };
  From from = From::last;
  std::string marker;  // the option or the prefix
  std::string suffix;

  static ArgPath last(std::string suffix = {}) { return {From::last, {}, std::move(suffix)}; }
  static ArgPath after(std::string option, std::string suffix = {}) {
    return {From::after_option, std::move(option), std::move(suffix)};
  }
  static ArgPath prefixed(std::string prefix, std::string suffix = {}) {
    return {From::with_prefix, std::move(prefix), std::move(suffix)};
  }
};

struct Invocation {
  std::vector<std::string> argv;  // the arguments after the program name
  std::string stdin_data;
  // Each variable named by records_env(): its value, or nullopt when it was not set.
  std::map<std::string, std::optional<std::string>> env;
};

class FakeTool {
 public:
  // Writes <bin>/<name>; its recordings and settings live in <bin>/.<name>.fake/.
  // Throws std::runtime_error when a file cannot be written or the name has a "/".
  FakeTool(std::filesystem::path bin, std::string name);

  FakeTool& prints(std::string_view stdout_text);
  FakeTool& prints_to_stderr(std::string_view stderr_text);
  FakeTool& exits(int code);  // 0 to 255
  // Before writing its output. A hang: a sleep longer than the caller's time limit.
  // SIGTERM, SIGINT or SIGHUP end the sleep and the script at once (exit 143).
  FakeTool& sleeps(std::chrono::milliseconds duration);
  // Leaves standard input unread (for callers that keep it open); stdin_data stays empty.
  FakeTool& ignores_stdin();
  // Each run writes `content` to the path found in its arguments, replacing what is there.
  FakeTool& writes_file(const ArgPath& where, std::string_view content);
  // Each run copies the file at the path found in its arguments to `to` (a test's own path),
  // so a test can look at an input its caller deletes afterwards.
  FakeTool& copies_file(const ArgPath& from, const std::filesystem::path& to);
  // Drops the file actions set so far.
  FakeTool& no_file_actions();
  // Each run records these environment variables (names of letters, digits and '_').
  FakeTool& records_env(const std::vector<std::string>& names);
  // Each run, after its file actions, runs `script` with /bin/sh, the run's arguments as $1...
  // and PATH=/usr/bin:/bin; its output goes where the tool's goes, its status is ignored.
  // An empty script drops the action.
  FakeTool& runs_shell(std::string_view script);

  // The invocations so far, oldest first.
  std::vector<Invocation> calls() const;

  const std::filesystem::path& path() const { return script_; }

 private:
  void write_setting(const char* file, std::string_view content) const;
  void add_file_action(std::string_view kind, const ArgPath& where, std::string_view payload_name,
                       std::string_view payload);

  std::filesystem::path script_;
  std::filesystem::path dir_;
  int file_actions_ = 0;
};

}  // namespace testsupport
