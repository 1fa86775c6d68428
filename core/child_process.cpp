// Children that live beside us.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>

#include "core/os_error.h"
#include "core/process.h"
#include "core/process_detail.h"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

// Resets the caller's variable to -1, so closing twice does nothing and cannot hit a descriptor
// number that was reused in between.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);  // never retried: on Linux the descriptor is gone after EINTR
  fd = -1;
}

ExitStatus status_of(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Collects the exit status so that the killed child does not stay a zombie, without making the
// destructor wait. The thread holds only a copy of the pid, as the ChildProcess is gone by then.
void reap_on_a_thread(pid_t pid) {
  std::thread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

ProcessRequest as_process_request(const ChildRequest& request) {
  return {.program = request.program,
          .args = request.args,
          .search_path = request.search_path,
          .env_changes = request.env_changes,
          .cwd = request.cwd};
}

}  // namespace

// Lives on the heap behind a unique_ptr, because a mutex cannot be moved while a ChildProcess can.
struct ChildProcess::State {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout

  // Read side: bytes read but not yet handed out, and whether the output has ended.
  std::string buffer;
  // Set only when read returns 0; a timeout or an interrupted wait leaves it false.
  bool output_ended = false;

  // Guards `reaped` and `status`: kill() must never signal a pid that was released.
  std::mutex mutex;
  bool reaped = false;
  ExitStatus status;

  // Covers a start() that fails after a pipe was made. After ~ChildProcess both are already -1.
  ~State() {
    close_fd(in);
    close_fd(out);
  }
};

Result<ChildProcess> ChildProcess::start(const ChildRequest& request) {
  auto state = std::make_unique<State>();
  int in_read = -1, out_write = -1;
  auto close_child_ends = [&] {
    close_fd(in_read);
    close_fd(out_write);
  };
  if (request.pipe_stdin) TRY(detail::make_pipe(in_read, state->in));
  if (request.pipe_stdout) {
    if (auto made = detail::make_pipe(state->out, out_write); !made) {
      close_child_ends();
      return std::unexpected(made.error());
    }
  }
  auto pid = detail::spawn(as_process_request(request), in_read, out_write, -1);
  // The parent must drop its copies of the child's ends: while it held the write end of stdout,
  // reading would never report the end of output.
  close_child_ends();
  if (!pid) return fail(std::move(pid).error().message);
  state->pid = *pid;
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

// The current child moves into `old`, whose destructor kills it at the end of the block. Without
// the self-check, assigning an object to itself would kill its child and leave no state.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // A moved-from object has no state. The other methods don't test for this, so it may only be
  // destroyed or assigned to.
  if (!state_) return;
  close_fd(state_->in);
  close_fd(state_->out);
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  ::kill(-state_->pid, SIGKILL);
  ::kill(state_->pid, SIGKILL);  // in case it left its group
  // From here the pid belongs to the reaping thread.
  state_->reaped = true;
  reap_on_a_thread(state_->pid);
}

pid_t ChildProcess::pid() const { return state_->pid; }

namespace {

std::unexpected<LineError> line_error(LineErrorKind kind, std::string message) {
  return std::unexpected(LineError{kind, std::move(message)});
}

// Gives poll its timeout: -1 for no deadline, 0 once it has passed. Rounding up turns 0.4 ms left
// into 1, so 0 always means that the time is over.
int millis_left(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Writes all of `bytes` to `fd`, waiting for room in the pipe until `deadline` when the
// descriptor is non-blocking.
Result<void, LineError> write_all_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  if (fd < 0) return line_error(LineErrorKind::io, os_error_text(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      // A pipe may take only part of the bytes; the loop goes on with the remainder.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return line_error(LineErrorKind::io, os_error_text(errno));
    const int wait_ms = millis_left(deadline);
    // Reached only after a write found the pipe full, so even an expired deadline allows one
    // attempt. Part of the line may already have been sent when this is returned.
    if (wait_ms == 0) return line_error(LineErrorKind::timeout, "the child did not read its input in time");
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return line_error(LineErrorKind::io, os_error_text(errno));
  }
  return {};
}

// Waits up to `wait_ms` (-1: no limit) for output and appends what one read gives, noting the
// end of output; nothing when nothing came in time or a signal interrupted the wait.
Result<void, LineError> read_more(ChildProcess::State& s, int wait_ms) {
  pollfd fd{s.out, POLLIN, 0};
  const int ready = ::poll(&fd, 1, wait_ms);
  if (ready < 0 && errno != EINTR) return line_error(LineErrorKind::io, os_error_text(errno));
  if (ready <= 0) return {};
  char chunk[ChildProcess::kReadBuffer];
  const ssize_t n = ::read(s.out, chunk, sizeof chunk);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return {};
    return line_error(LineErrorKind::io, os_error_text(errno));
  }
  if (n == 0) s.output_ended = true;
  s.buffer.append(chunk, static_cast<std::size_t>(n));
  return {};
}

}  // namespace

// Has no time limit. It also works after write_line_within has made the pipe non-blocking, since
// write_all_until then polls without a deadline.
Status ChildProcess::write_line(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  auto written = write_all_until(state_->in, bytes, Clock::time_point::max());
  if (!written) return fail(std::move(written.error().message));
  return {};
}

Result<void, LineError> ChildProcess::write_line_within(std::string_view line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Only our end of the pipe becomes non-blocking: the child's end is a description of its own.
  if (state_->in >= 0) {
    const int flags = ::fcntl(state_->in, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(state_->in, F_SETFL, flags | O_NONBLOCK);
  }
  std::string bytes(line);
  bytes += '\n';
  return write_all_until(state_->in, bytes, deadline);
}

// Serves lines from the buffer first and reads only when it holds no line feed, so a line already
// buffered is returned even with a timeout of zero. An empty optional means the output has ended.
// On a timeout the partial line stays buffered for the next call.
Result<std::optional<std::string>, LineError> ChildProcess::read_line(std::size_t max_bytes,
                                                                      std::optional<std::chrono::milliseconds> timeout) {
  State& s = *state_;
  auto failure = [](LineErrorKind kind, std::string message) {
    return std::unexpected(LineError{kind, std::move(message)});
  };
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  std::size_t searched = 0;  // bytes of the buffer known to hold no line feed
  for (;;) {
    if (auto nl = s.buffer.find('\n', searched); nl != std::string::npos) {
      // The line feed doesn't count: with max_bytes 5, "hello\n" passes and "hello!\n" is refused.
      // The buffer is left as it is, so discard_line can skip the line.
      if (nl > max_bytes) return failure(LineErrorKind::too_long, "a line longer than " + std::to_string(max_bytes) + " bytes");
      std::string line = s.buffer.substr(0, nl);
      s.buffer.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    searched = s.buffer.size();
    // Exactly max_bytes without a line feed is still allowed, as the next byte may be one.
    if (s.buffer.size() > max_bytes)
      return failure(LineErrorKind::too_long, "a line longer than " + std::to_string(max_bytes) + " bytes");
    if (s.output_ended || s.out < 0) {
      if (s.buffer.empty()) return std::optional<std::string>();
      // A last line without a line feed is handed out once; the emptied buffer makes the next call
      // report the end.
      return std::optional<std::string>(std::exchange(s.buffer, {}));
    }

    int wait_ms = -1;
    if (timeout) {
      const auto now = Clock::now();
      if (now >= deadline) return failure(LineErrorKind::timeout, "no line within " + std::to_string(timeout->count()) + " ms");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
    }
    TRY(read_more(s, wait_ms));  // nothing in time: the deadline check above answers
  }
}

// Drops everything up to and including the next line feed and keeps what follows it. Returns false
// if the output ends first. Clearing the buffer on each round keeps even a huge line from piling
// up in memory.
Result<bool, LineError> ChildProcess::discard_line() {
  State& s = *state_;
  for (;;) {
    if (auto nl = s.buffer.find('\n'); nl != std::string::npos) {
      s.buffer.erase(0, nl + 1);
      return true;
    }
    s.buffer.clear();
    if (s.output_ended || s.out < 0) return false;
    TRY(read_more(s, -1));
  }
}

void ChildProcess::close_stdin() { close_fd(state_->in); }
// Lines already buffered can still be read, because read_line treats a closed descriptor like
// ended output.
void ChildProcess::close_stdout() { close_fd(state_->out); }

// Signals the process group as well as the child itself, but doesn't reap: wait, try_wait or the
// destructor still has to.
void ChildProcess::kill() {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  ::kill(-state_->pid, SIGKILL);
  ::kill(state_->pid, SIGKILL);
}

ExitStatus ChildProcess::wait(const std::function<void()>& before_reap) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.reaped) return s.status;
  }
  // Wait for the end without reaping: the ended child keeps its pid until waitpid below.
  siginfo_t info{};
  // Runs without the mutex, so that kill() on another thread can end the child being waited for.
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(s.mutex);
  if (s.reaped) return s.status;  // try_wait reaped it meanwhile
  // Called with the mutex held, while the pid still belongs to the child. The callback must not
  // call kill, wait or try_wait on this object, as they would lock the same mutex again.
  if (before_reap) before_reap();
  int raw = 0;
  while (::waitpid(s.pid, &raw, 0) < 0 && errno == EINTR) {
  }
  s.status = status_of(raw);
  s.reaped = true;
  return s.status;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.reaped) return std::optional<ExitStatus>{s.status};
  int raw = 0;
  pid_t r;
  do r = ::waitpid(s.pid, &raw, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return fail("cannot read the state of process " + std::to_string(s.pid) + ": " + os_error_text(errno));
  // WNOHANG gives 0 while the child is still running, reported as an empty optional.
  if (r == 0) return std::optional<ExitStatus>{};
  s.status = status_of(raw);
  s.reaped = true;
  return std::optional<ExitStatus>{s.status};
}

void signal_child(pid_t pid, int signo) {
  // kill gives small values a wider meaning: 0 is the caller's own group, and -1, which pid 1
  // would become, is every process it may signal. Unlike ChildProcess::kill, nothing here checks
  // for reaping, so the caller must know that the pid is still the child's.
  if (pid < 2) return;
  ::kill(-pid, signo);
  ::kill(pid, signo);
}

}  // namespace core
