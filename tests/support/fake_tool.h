#pragma once
// A stand-in for a command-line tool: an executable shell script <bin>/<name> that records
// every invocation and then behaves as the test says.
//
//   FakeTool tool(env.bin(), "id");
//   tool.prints("Ada Lovelace\n").exits(0);
//   ... run the code under test ...
//   EXPECT_EQ(tool.calls().at(0).argv, (std::vector<std::string>{"-F"}));
//
// Each run: records its arguments and its standard input (read to the end unless
// ignores_stdin(), or when stdin is a terminal), then sleeps if asked, then writes the
// configured standard output and standard error and exits with the configured code.
// The behaviour is read from files beside the script at each run, so it can be changed
// between runs. Defaults: no output, exit code 0, no sleep.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct Invocation {
  std::vector<std::string> argv;  // the arguments after the program name
  std::string stdin_data;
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

  // The invocations so far, oldest first.
  std::vector<Invocation> calls() const;

  const std::filesystem::path& path() const { return script_; }

 private:
  void write_setting(const char* file, std::string_view content) const;

  std::filesystem::path script_;
  std::filesystem::path dir_;
};

}  // namespace testsupport
