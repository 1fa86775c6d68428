#pragma once
// The one way to start child processes. No shell is ever involved.
//  - `program` is an absolute path. With `search_path` a bare name (no '/') is looked up
//    in the absolute folders of this process's PATH (empty and relative PATH entries are
//    skipped: nothing is ever run relative to the working folder). Anything else, such as
//    a relative path or a bare name without `search_path`, is an error.
//  - argv[0] is `program` as given; `args` are argv[1..].
//  - The environment is this process's, with `env_changes` applied in order: a value sets
//    the variable, nullopt removes it.
//  - stdin is `stdin_data` through a pipe, or /dev/null without it; stdout and stderr are
//    captured whole (or stderr alone sent to /dev/null, or stdout capped). The child gets no other descriptor of ours, starts with an empty
//    signal mask and default signal dispositions, and leads its own process group.
//  - On time-out the whole process group is killed with SIGKILL (grandchildren holding the
//    pipes included) and the output gathered so far is kept.
//  - The child is always reaped. Safe to call from many threads at once.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace core {

// Every member has an initializer, so designated initializers may leave any out without
// -Wmissing-field-initializers (GCC 12, clang).
struct ProcessRequest {
  std::string program{};
  std::vector<std::string> args{};
  bool search_path = false;
  std::optional<std::string> stdin_data{};
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes{};
  std::optional<std::filesystem::path> cwd{};
  std::optional<std::chrono::milliseconds> timeout{};
  // stdout and stderr go to /dev/null and only the child itself is waited for: for tools
  // that hand off to a long-lived program which would otherwise keep our pipes open.
  bool discard_output = false;
  // Only stderr goes to /dev/null; stdout is still captured.
  bool discard_stderr = false;
  // Once stdout holds more than this many bytes, the child's process group is killed and
  // `output_overflow` is set; the first `max_output` bytes are kept.
  std::optional<std::size_t> max_output{};
  // Only stdout goes to /dev/null; stderr is still captured.
  bool discard_stdout = false;
  // Only the first this many bytes of stderr are kept; the rest is read and dropped, so the
  // child never blocks on a full pipe.
  std::optional<std::size_t> max_error{};
};

struct ProcessOutput {
  std::optional<int> exit_code{};  // set when the child exited
  std::optional<int> signal{};     // set when a signal killed it (SIGKILL after a time-out)
  bool timed_out = false;          // the time-out passed before the child and its pipes were done
  bool stdin_incomplete = false;   // not all of stdin_data was written (the child closed its input)
  bool output_overflow = false;    // stdout passed max_output and the child was killed
  std::string out{};
  std::string err{};

  // Exited with status 0 within the time-out, all of its output kept.
  bool success() const { return exit_code == 0 && !timed_out && !output_overflow; }
};

// Looking a program up on a search path (PATH's form, folders separated by ':'): the first
// regular file named `name` that this process may execute, links followed, in the absolute
// folders of `search_path` in their order. Empty and relative entries are skipped, so nothing
// is ever found relative to the working folder. A name that is empty or holds a '/' (or NUL) is
// `not_found`; `not_executable` when files of that name exist but none may be executed.
enum class ProgramLookup { not_found, not_executable };
Result<std::filesystem::path, ProgramLookup> find_program(std::string_view name, std::string_view search_path);

// Starts the child, feeds stdin, drains stdout and stderr together, and reaps it. An error
// is returned only when the child could not be started (the text names the program: not
// found, not executable, a bad working folder...) or when the waiting itself failed (the
// child is then killed and reaped); a child's failing exit status is an ordinary result.
Result<ProcessOutput> run_process(const ProcessRequest& cmd);

// As run_process, with the failure telling whether the child could not be started at all
// (nothing ran) or the waiting for a started child failed (it was killed and reaped).
enum class ProcessStage { start, wait };
struct ProcessError {
  ProcessStage stage;
  std::string message;
};
Result<ProcessOutput, ProcessError> run_process_detailed(const ProcessRequest& cmd);

// Why a child did not start: `code` is the error number the system gave (ENOENT for a
// missing program), 0 when the request itself was refused (a relative program path, a NUL in
// an argument); `message` says it in words and names the program.
struct StartError {
  int code = 0;
  std::string message;
};

// Starts the child and returns once it runs, without waiting for it: standard input, output
// and error are /dev/null (`stdin_data`, `timeout` and `discard_output` do not apply). A
// thread of its own waits for exactly this child and reaps it, so no zombie is left and no
// other child of the process is touched. For tools whose outcome nobody reads (a file
// opened with the desktop's handler).
Result<void, StartError> start_reaped(const ProcessRequest& cmd);

// Starts a child that outlives the call and returns its pid once it runs: standard input is
// /dev/null, standard output and error go to the given descriptors (-1: /dev/null), and it
// leads its own process group (its group id is its pid). `program`, `args`, `search_path`,
// `env_changes` and `cwd` apply as for run_process; the other members do not. The caller owns
// the child: it must reap it with waitpid on exactly this pid.
Result<pid_t, StartError> start_child(const ProcessRequest& cmd, int stdout_fd, int stderr_fd);

// Sets SIGPIPE to SIG_IGN for the whole process, so writing to a pipe whose reader is gone
// fails with EPIPE instead of killing us. Idempotent; run_process calls it once itself.
// Children still start with the default SIGPIPE disposition.
void ignore_sigpipe();

// ---------------------------------------------------------------------------------------------
// Children that live beside us (a worker serving requests, a helper, a player or speech tool
// whose pid a stop may signal).
//
// The program, argument, environment and working-folder rules are run_process's. stderr
// always goes to /dev/null; stdin and stdout are pipes when asked, else /dev/null.

struct ChildRequest {
  std::string program{};
  std::vector<std::string> args{};
  bool search_path = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes{};
  std::optional<std::filesystem::path> cwd{};
  bool pipe_stdin = false;
  bool pipe_stdout = false;
};

struct ExitStatus {
  std::optional<int> code{};    // set when the child exited
  std::optional<int> signal{};  // set when a signal ended it
  bool success() const { return code == 0; }
};

enum class LineErrorKind {
  timeout,   // no whole line within the time allowed
  too_long,  // the line passed the caller's limit
  io,        // reading failed
};

struct LineError {
  LineErrorKind kind;
  std::string message;  // for io the system's description, "Broken pipe (os error 32)"
};

class ChildProcess {
 public:
  // Output is read through a buffer of this size; a line may be longer.
  static constexpr std::size_t kReadBuffer = 8192;

  // Fails when the child could not be started, in run_process's words.
  static Result<ChildProcess> start(const ChildRequest& request);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not waited for is killed (its whole group) and reaped on a thread of its own.
  ~ChildProcess();

  pid_t pid() const;

  // Writes `line` and a line feed. A child that stopped reading answers EPIPE's text (SIGPIPE
  // stays ignored). The error is the system's description.
  Status write_line(std::string_view line);
  // The same, but a child that leaves its input unread while the pipe is full answers a
  // `timeout` error once `timeout` has passed (part of the line may have been written); other
  // failures are `io`. Our end of the pipe stays non-blocking afterwards.
  Result<void, LineError> write_line_within(std::string_view line, std::chrono::milliseconds timeout);

  // The next line of stdout without its line feed (a carriage return stays); at end of output
  // the unterminated rest, if any, then nullopt. A line longer than `max_bytes`, or none within
  // `timeout`, is an error; what was read stays buffered.
  Result<std::optional<std::string>, LineError> read_line(std::size_t max_bytes,
                                                          std::optional<std::chrono::milliseconds> timeout = {});

  // Drops stdout up to and including the next line feed, blocking until it comes (after
  // read_line answered too_long): true then, false when the output ended first.
  Result<bool, LineError> discard_line();

  // Closes our end of its stdin (the child sees end of input), or of its stdout.
  void close_stdin();
  void close_stdout();

  // SIGKILL to its process group. Any thread, at any time: until the child is reaped its pid
  // cannot be taken by another process.
  void kill();

  // Blocks until the child has ended, then runs `before_reap` (while the pid is still held by
  // the ended child, so a stop that signals the pid in between hits nothing else) and reaps it.
  // Only one thread may wait; later calls answer the same status at once.
  ExitStatus wait(const std::function<void()>& before_reap = {});

  // Without blocking: nullopt while it runs; its status once it has ended (reaping it, as wait
  // does). An error when its state cannot be read.
  Result<std::optional<ExitStatus>> try_wait();

  struct State;  // opaque

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends `signo` to the child `pid` and its process group. Only for a child of ours that has
// not been reaped: a pid recorded for a stop is forgotten in ChildProcess::wait's hook,
// before the pid is released. Numbers below 2 are never signalled.
void signal_child(pid_t pid, int signo);

}  // namespace core
