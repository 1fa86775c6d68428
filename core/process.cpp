/*
 * Starts child processes with posix_spawn, without a shell, and for run_process also feeds,
 * drains, times and reaps them. Each start goes through spawn(), which resolves the program,
 * builds the argument and environment arrays and wires the standard descriptors. run() then owns
 * the pid through a Child, moves data in a poll loop until the pipes are closed or given up, and
 * collects the exit status last. start_reaped leaves the reaping to a detached thread, while
 * start_child and detail::spawn pass the pid, and the duty to reap it, to the caller.
 */
#include "core/process.h"
#include "core/process_detail.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace core {
namespace {

using Clock = std::chrono::steady_clock;

// After the time-out kill, how long to keep draining pipes that something outside the
// child's process group may still hold open.
constexpr std::chrono::seconds kDrainAfterKill{2};
constexpr std::size_t kChunk = 64 * 1024;

std::string errno_text(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // the GNU form: returns the text
}

// A close-on-exec pipe whose ends are both above 2, so that the child's dup2 onto 0, 1 or 2
// always makes a fresh, inheritable copy.
Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot create a pipe: {}", errno_text(errno)));
  for (int& fd : fds) {
    // pipe2 hands out the lowest free numbers, so an end lands on 0 to 2 only when this process
    // runs with one of those closed. Such an end is moved to 3 or higher and the low number is
    // freed again.
    if (fd > 2) continue;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fd);
    fd = high;
    // The failed slot now holds -1 and its old descriptor is closed, so only the other end is left
    // to close. The output parameters are still untouched.
    if (high < 0) {
      ::close(fds[0] == high ? fds[1] : fds[0]);
      return fail(fmt::format("cannot duplicate a pipe descriptor: {}", errno_text(e)));
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

Status set_nonblocking(const UniqueFd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(fmt::format("cannot make a pipe non-blocking: {}", errno_text(errno)));
  return {};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::filesystem::path, ProgramLookup> find_program(std::string_view name, std::string_view search_path) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return std::unexpected(ProgramLookup::not_found);
  bool not_executable = false;
  for (;;) {
    // For "/a::b:/c" the entries are "/a", "", "b" and "/c", and just the first and last are
    // looked into. Without a further colon, substr(0, npos) gives the whole rest, so the last
    // entry is handled before the loop ends.
    const std::size_t colon = search_path.find(':');
    // Empty and relative entries would mean the working folder: never searched.
    if (const std::string_view folder = search_path.substr(0, colon); !folder.empty() && folder.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        // Remembered rather than returned, because a later folder may still hold a file that can
        // be run.
        not_executable = true;
      }
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return std::unexpected(not_executable ? ProgramLookup::not_executable : ProgramLookup::not_found);
}

namespace {

// The path to hand to posix_spawn.
Result<std::string> resolve_program(const ProcessRequest& cmd) {
  const std::string& name = cmd.program;
  if (name.empty()) return fail("cannot run a program with an empty name");
  if (has_nul(name)) return fail("cannot run a program whose name contains a NUL byte");
  if (name.front() == '/') return name;
  if (name.find('/') != std::string::npos)
    return fail(fmt::format("cannot run {}: a program path must be absolute", name));
  if (!cmd.search_path)
    return fail(fmt::format("cannot run {}: a bare program name needs search_path "
                            "(it is never run from the working folder)",
                            name));

  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return fail(fmt::format("cannot run {}: PATH is not set", name));
  auto found = find_program(name, path);
  if (found) return found->string();
  if (found.error() == ProgramLookup::not_executable)
    return fail(fmt::format("cannot run {}: found in PATH but not executable", name));
  return fail(fmt::format("cannot run {}: not found in PATH ({})", name, path));
}

Result<std::vector<std::string>> child_environment(const ProcessRequest& cmd) {
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) env.emplace_back(*p);
  for (const auto& [name, value] : cmd.env_changes) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return fail(fmt::format("cannot run {}: \"{}\" is not a valid environment variable name",
                              cmd.program, name));
    if (value && has_nul(*value))
      return fail(fmt::format("cannot run {}: the value of {} contains a NUL byte", cmd.program, name));
    // Drops the entries of exactly this name before adding, so no duplicate remains. For "PATH",
    // the entry "PATH=/bin" has '=' at index 4 and goes, while "PATHEXT=x" has 'E' there and
    // stays. The size test keeps the index in range.
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Owns one posix_spawn_file_actions_t. ok() must be checked before get() is used, since a failed
// init leaves nothing usable; only an initialized object is destroyed, and copying is barred so
// that this happens once.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// The same ownership pattern for the spawn attributes.
class Attributes {
 public:
  Attributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Kills (the group first) and reaps the child unless it was reaped already.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Covers the early returns of run() after the spawn. SIGKILL cannot be caught or blocked, so the
  // wait that follows can block; it is repeated when a signal interrupts it.
  ~Child() {
    if (reaped_) return;
    kill();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Until reaped the pid (and with it the group id) cannot be reused, so this never hits
  // a stranger.
  void kill() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case the child left its group
  }
  pid_t pid() const { return pid_; }
  void set_reaped() { reaped_ = true; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Rounds up so that poll does not wake just short of the deadline: 0.3 ms left gives 1, where
// truncation would give 0 and the loop would spin. A wait capped at INT_MAX is harmless because
// run() recomputes it after each wake-up.
int millis_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Reads what is there, stopping once `into` holds more than `limit` bytes; closes `fd` at
// end of file. Returns 0 or an errno.
int drain(UniqueFd& fd, std::string& into, std::size_t limit = SIZE_MAX) {
  char buf[kChunk];
  // The limit is tested before each read, so `into` may end up past it by up to one chunk, and the
  // caller cuts it back. Holding exactly `limit` bytes still allows another read, which is how one
  // byte too many is noticed.
  while (into.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      // A short read suggests the pipe is empty for now, so control goes back to poll. An end of
      // file behind it is found on the next call, when read returns 0.
      if (static_cast<std::size_t>(n) < sizeof buf) return 0;
      continue;
    }
    if (n == 0) {
      fd.reset();
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return errno;
  }
  return 0;
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

// `started` turns true once the child exists, so callers can tell the two failures apart.
// Starts the child with `in`, `out` and `err` as its standard descriptors (-1: /dev/null).
Result<pid_t, StartError> spawn(const ProcessRequest& cmd, int in, int out, int err) {
  auto refused = [](std::string message) { return std::unexpected(StartError{0, std::move(message)}); };
  auto program = resolve_program(cmd);
  if (!program) return refused(std::move(program).error());
  for (const auto& arg : cmd.args)
    if (has_nul(arg)) return refused(fmt::format("cannot run {}: an argument contains a NUL byte", cmd.program));
  if (cmd.cwd) {
    // Checked ahead because posix_spawn gives back one error number for all its steps: ENOENT from
    // a missing folder would read like a missing program. A path that exists but is no folder
    // becomes ENOTDIR.
    struct stat st{};
    const int e = ::stat(cmd.cwd->c_str(), &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : 0;
    if (e != 0)
      return std::unexpected(
          StartError{e, fmt::format("cannot run {} in {}: {}", cmd.program, cmd.cwd->string(), errno_text(e))});
  }
  auto env = child_environment(cmd);
  if (!env) return refused(std::move(env).error());

  // The arrays hold pointers into cmd and *env, so both must stay unchanged until posix_spawn
  // returns. The two extra slots are for the program name and the closing null: 3 arguments make 5
  // entries.
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env->size() + 1);
  for (const auto& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  FileActions actions;
  Attributes attr;
  if (!actions.ok() || !attr.ok())
    return std::unexpected(StartError{ENOMEM, fmt::format("cannot run {}: out of memory", cmd.program)});
  int rc = 0;
  // Keeps the first failure, so the calls below can be written in a row and tested once.
  auto step = [&](int r) {
    if (rc == 0) rc = r;
  };
  auto redirect = [&](int fd, int target, int flags) {
    if (fd >= 0)
      step(::posix_spawn_file_actions_adddup2(actions.get(), fd, target));
    else
      step(::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0));
  };
  // The actions run in the child in the order added. The redirections must come before the close
  // of everything above 2, because the pipe ends they copy from are themselves above 2.
  redirect(in, STDIN_FILENO, O_RDONLY);
  redirect(out, STDOUT_FILENO, O_WRONLY);
  redirect(err, STDERR_FILENO, O_WRONLY);
  // Every descriptor of ours is close-on-exec already; this also keeps back the ones other
  // code opened without it.
  step(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
  if (cmd.cwd) step(::posix_spawn_file_actions_addchdir_np(actions.get(), cmd.cwd->c_str()));

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);  // glibc leaves out its internal signals
  step(::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF));
  // Group 0 makes the child leader of a new group whose id is its pid, which Child::kill depends
  // on when it signals -pid.
  step(::posix_spawnattr_setpgroup(attr.get(), 0));
  step(::posix_spawnattr_setsigmask(attr.get(), &empty));
  // Ignored signals stay ignored across exec, so without this the child would inherit our ignored
  // SIGPIPE.
  step(::posix_spawnattr_setsigdefault(attr.get(), &all));
  if (rc != 0) return std::unexpected(StartError{rc, fmt::format("cannot run {}: {}", cmd.program, errno_text(rc))});

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) {
    if (*program != cmd.program)
      return std::unexpected(
          StartError{rc, fmt::format("cannot start {} ({}): {}", cmd.program, *program, errno_text(rc))});
    return std::unexpected(StartError{rc, fmt::format("cannot start {}: {}", cmd.program, errno_text(rc))});
  }
  return pid;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<ProcessOutput> run(const ProcessRequest& cmd, bool& started) {
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, ignore_sigpipe);

  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (cmd.stdin_data) TRY(make_pipe(in_r, in_w));
  if (!cmd.discard_output && !cmd.discard_stdout) TRY(make_pipe(out_r, out_w));
  if (!cmd.discard_output && !cmd.discard_stderr) TRY(make_pipe(err_r, err_w));
  auto spawned = spawn(cmd, in_r.get(), out_w.get(), err_w.get());
  if (!spawned) return fail(std::move(spawned).error().message);
  const pid_t pid = *spawned;
  // From here on an early return destroys `child`, which kills and reaps the process.
  Child child(pid);
  started = true;
  // Our copies of the child's ends must go. While we held a write end of stdout, its reader would
  // never see end of file; while we held the read end of stdin, writing would never fail with
  // EPIPE.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  std::string_view pending = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
  if (in_w.valid()) {
    if (pending.empty()) in_w.reset();
    else TRY(set_nonblocking(in_w));
  }
  if (out_r.valid()) TRY(set_nonblocking(out_r));
  if (err_r.valid()) TRY(set_nonblocking(err_r));

  ProcessOutput result;
  const bool has_deadline = cmd.timeout.has_value();
  const Clock::time_point deadline = has_deadline ? Clock::now() + *cmd.timeout : Clock::time_point::max();
  bool killed = false;
  Clock::time_point give_up{};
  // Shared by the poll loop and the exit wait. Once `killed` is true, the loop is bounded by
  // give_up instead of the deadline, and the later waitpid blocks.
  auto kill_on_timeout = [&] {
    child.kill();
    killed = true;
    result.timed_out = true;
    give_up = Clock::now() + kDrainAfterKill;
  };

  while (in_w.valid() || out_r.valid() || err_r.valid()) {
    const auto now = Clock::now();
    int wait_ms = -1;
    if (killed) {
      in_w.reset();
      if (now >= give_up) break;
      wait_ms = millis_until(give_up, now);
    } else if (has_deadline) {
      if (now >= deadline) {
        kill_on_timeout();
        continue;
      }
      wait_ms = millis_until(deadline, now);
    }

    pollfd fds[3];
    nfds_t count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (in_w.valid()) {
      in_index = static_cast<int>(count);
      fds[count++] = {in_w.get(), POLLOUT, 0};
    }
    if (out_r.valid()) {
      out_index = static_cast<int>(count);
      fds[count++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.valid()) {
      err_index = static_cast<int>(count);
      fds[count++] = {err_r.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot wait for the output of {}: {}", cmd.program, errno_text(errno)));
    }
    if (ready == 0) continue;

    // Any event counts, not just POLLOUT: when the reader is gone poll reports POLLERR, and the
    // write then brings out EPIPE.
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t n = ::write(in_w.get(), pending.data(), std::min(pending.size(), kChunk));
      if (n >= 0) {
        // A write may take only part: of 100000 pending bytes at most 65536 are offered, and if
        // the pipe takes 4096, 95904 stay for the next round.
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) in_w.reset();
      } else if (errno == EPIPE) {
        in_w.reset();  // the child stopped reading: not our failure
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return fail(fmt::format("cannot write to the input of {}: {}", cmd.program, errno_text(errno)));
      }
    }
    if (out_index >= 0 && fds[out_index].revents != 0) {
      if (int e = drain(out_r, result.out, cmd.max_output.value_or(SIZE_MAX)))
        return fail(fmt::format("cannot read the output of {}: {}", cmd.program, errno_text(e)));
      // With max_output 10, ten bytes pass and an eleventh trips this: the text is cut to 10 and
      // the group is killed. Setting `killed` makes the final waitpid block, while timed_out stays
      // false.
      if (cmd.max_output && result.out.size() > *cmd.max_output) {
        result.out.resize(*cmd.max_output);
        result.output_overflow = true;
        child.kill();
        killed = true;
        break;  // the child is gone; nothing more is wanted from the pipes
      }
    }
    if (err_index >= 0 && fds[err_index].revents != 0) {
      if (int e = drain(err_r, result.err, cmd.max_error.value_or(SIZE_MAX)))
        return fail(fmt::format("cannot read the error output of {}: {}", cmd.program, errno_text(e)));
      // Trimmed but not stopped: stderr stays in the poll set, so what comes later is read and cut
      // off again.
      if (cmd.max_error && result.err.size() > *cmd.max_error) result.err.resize(*cmd.max_error);
    }
  }
  if (!pending.empty()) result.stdin_incomplete = true;
  in_w.reset();
  out_r.reset();
  err_r.reset();

  // The pipes are closed; the child may still run (it can close them early). Within a
  // time-out, poll for its exit with short naps; otherwise block.
  int status = 0;
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    const bool bounded = has_deadline && !killed;
    pid_t r = ::waitpid(pid, &status, bounded ? WNOHANG : 0);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == ECHILD) child.set_reaped();  // someone else reaped it; nothing left to kill
      return fail(fmt::format("cannot wait for {}: {}", cmd.program, errno_text(e)));
    }
    // Still running, within a time-out.
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_on_timeout();
      continue;
    }
    // The naps grow as 1, 2, 4, 8, 16, 32 and then 50 ms, and each is cut to the time left so that
    // the deadline is not overslept by a whole nap.
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  child.set_reaped();

  // After a time-out kill this is usually SIGKILL, but a child that exited just before the signal
  // keeps its exit code, with timed_out set all the same.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessRequest& cmd) {
  bool started = false;
  return run(cmd, started);
}

Result<ProcessOutput, ProcessError> run_process_detailed(const ProcessRequest& cmd) {
  bool started = false;
  auto result = run(cmd, started);
  // A failed pipe or spawn leaves `started` false and counts as the start stage; a failure after
  // the child exists counts as the wait stage.
  if (!result)
    return std::unexpected(ProcessError{started ? ProcessStage::wait : ProcessStage::start, std::move(result).error()});
  return std::move(*result);
}

Result<void, StartError> start_reaped(const ProcessRequest& cmd) {
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, ignore_sigpipe);

  const pid_t pid = TRY(spawn(cmd, -1, -1, -1));
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    reap(pid);  // no thread to spare: wait here rather than leave a zombie
  }
  return {};
}

Result<pid_t, StartError> start_child(const ProcessRequest& cmd, int stdout_fd, int stderr_fd) {
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, ignore_sigpipe);
  return spawn(cmd, -1, stdout_fd, stderr_fd);
}

namespace detail {

Status make_pipe(int& read_end, int& write_end) {
  UniqueFd r, w;
  // The caller's integers are written only once both ends exist; from then on the caller must
  // close them.
  TRY(core::make_pipe(r, w));
  read_end = r.release();
  write_end = w.release();
  return {};
}

// The child gets copies of the descriptors, and the caller still has to close its own. No Child
// guards the returned pid, so the caller must reap it.
Result<pid_t, StartError> spawn(const ProcessRequest& cmd, int in_fd, int out_fd, int err_fd) {
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, ignore_sigpipe);
  return core::spawn(cmd, in_fd, out_fd, err_fd);
}

}  // namespace detail

}  // namespace core
