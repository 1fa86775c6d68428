#include "site_review/jobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "core/os_error.h"
#include "core/process.h"
#include "core/text.h"
#include "site_review/review.h"
#include "site_review/tool_run.h"
#include "workspace/workspace.h"

namespace site_review::review {
namespace {

namespace fs = std::filesystem;
using core::fail;

constexpr std::size_t kStderrScalars = 2000;
constexpr std::size_t kMaxExitBytes = 4096;

// This run's jobs: running until the thread that waits for the shell has seen it end.
class JobTable {
 public:
  static JobTable& instance() {
    static JobTable* table = new JobTable;  // never destroyed: waiting threads may outlive main
    return *table;
  }

  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    running_[pid] = true;
  }

  // Waits for the shell to end, then marks it ended and reaps it under the lock, so that no
  // kill can reach its pid once the system is free to reuse it.
  void watch(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    running_[pid] = false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // True or false for a job of this run, none for any other pid.
  std::optional<bool> running(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(pid);
    if (it == running_.end()) return std::nullopt;
    return it->second;
  }

  void terminate(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(pid);
    if (it == running_.end() || !it->second) return;
    if (sender_)
      sender_(-pid, SIGTERM);
    else
      ::kill(-pid, SIGTERM);
  }

  void set_sender(SignalSender sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<pid_t, bool> running_;
  SignalSender sender_;
};

bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

fs::path with(const fs::path& base, const char* extension) {
  fs::path file = base;
  file += extension;
  return file;
}

// The runner that is checked is the one the shell runs: a bare name found on the jobs' search
// path, a relative path made absolute against our working folder.
std::optional<fs::path> resolve_runner(const std::string& runner) {
  if (runner.find('/') != std::string::npos) {
    struct stat st{};
    std::error_code ec;
    fs::path path = fs::absolute(runner, ec);
    if (ec || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
  }
  auto found = core::find_program(runner, login_path());
  if (!found) return std::nullopt;
  return std::move(*found);
}

core::Result<int> open_output(const fs::path& path) {
  // Never through a link: the old files were just removed, so a link here was planted.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path.string(), core::os_error_text(errno)));
  return fd;
}

struct NewOutput {
  std::string bytes;
  bool more = false;  // the file held more than one page past the offset
};

// The bytes from `offset` to the size the file has now, at most one page of them; a read
// error keeps what came before.
NewOutput new_output(const fs::path& out, std::uint64_t offset) {
  detail::Fd fd(::open(out.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= offset) return {};
  const std::uint64_t available = static_cast<std::uint64_t>(st.st_size) - offset;
  NewOutput page;
  page.more = available > kMaxPollBytes;
  std::string& bytes = page.bytes;
  bytes.assign(static_cast<std::size_t>(std::min<std::uint64_t>(available, kMaxPollBytes)), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) page.more = false;
  bytes.resize(got);
  return page;
}

// A decimal signed 32-bit number with an optional sign, alone.
std::optional<std::int32_t> parse_code(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool process_gone(std::uint32_t pid) {
  // No process has id 0, and larger values would name process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  const auto id = static_cast<pid_t>(pid);
  if (auto running = JobTable::instance().running(id)) return !*running;
  return ::kill(id, 0) != 0 && errno != EPERM;
}

// The last characters of the error output. Only its tail is read, as much as they can take.
std::string error_tail(const fs::path& err) {
  auto tail = core::read_tail(err, kStderrScalars * 4);
  if (!tail) return {};
  std::string_view text = *tail;
  while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
  if (!core::is_valid_utf8(text)) return {};
  return std::string(detail::last_scalars(text, kStderrScalars));
}

}  // namespace

core::Result<fs::path> job_base(std::string_view id) {
  if (!valid_id(id)) return fail(kBadJobId);
  const fs::path folder = sessions_dir() / ".jobs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder / fmt::format("qv-{}", id);
}

std::vector<std::string> runner_args(const std::optional<std::string>& session_id, const std::string& prompt) {
  std::vector<std::string> args = {"--model", "opus", "--dangerously-skip-permissions", "--output-format",
                                   "stream-json", "--verbose"};
  if (session_id && !session_id->empty()) args.insert(args.end(), {"--resume", *session_id});
  args.insert(args.end(), {"-p", prompt});
  return args;
}

core::Result<std::uint32_t> sr_job_start(std::string_view id, const std::string& folder,
                                         const std::optional<std::string>& session_id, const std::string& prompt) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(kNoProjectFolder + folder);
  auto runner = workspace::setting("reviewRunner");
  if (!runner) return fail(kNoRunner);
  auto resolved = resolve_runner(*runner);
  if (!resolved) return fail(kRunnerMissing);
  const fs::path base = TRY(job_base(id));

  const fs::path out = with(base, ".out"), err = with(base, ".err"), exit = with(base, ".exit");
  for (const fs::path& old : {out, err, exit, with(base, ".exit.tmp")}) ::unlink(old.c_str());
  detail::Fd out_fd(TRY(open_output(out)));
  detail::Fd err_fd(TRY(open_output(err)));

  std::vector<std::string> args = {"-c", std::string(kJobScript), core::decode_lossy(exit.string()), resolved->string()};
  for (auto& arg : runner_args(session_id, prompt)) args.push_back(std::move(arg));
  auto started = core::start_child(
      {.program = "/bin/sh", .args = std::move(args), .env_changes = {{"PATH", login_path()}}, .cwd = fs::path(folder)},
      out_fd.get(), err_fd.get());
  if (!started) return fail(started.error().message);
  const pid_t pid = *started;
  JobTable::instance().add(pid);
  try {
    std::thread([pid] { JobTable::instance().watch(pid); }).detach();
  } catch (const std::system_error& e) {
    // Unwatched, the job could never be told from a stranger: end it now.
    ::kill(-pid, SIGKILL);
    JobTable::instance().watch(pid);
    return fail(fmt::format("cannot watch the job: {}", e.what()));
  }
  return static_cast<std::uint32_t>(pid);
}

core::Result<core::OrderedJson> sr_job_poll(std::string_view id, std::uint64_t offset,
                                            std::optional<std::uint32_t> pid) {
  const fs::path base = TRY(job_base(id));
  const fs::path out = with(base, ".out"), err = with(base, ".err"), exit = with(base, ".exit");

  std::string chunk;
  std::uint64_t next = offset;
  const NewOutput page = new_output(out, offset);
  const std::string_view bytes = page.bytes;
  if (const std::size_t newline = bytes.rfind('\n'); newline != std::string::npos) {
    // An unfinished last line waits for a later poll.
    chunk = core::decode_lossy(bytes.substr(0, newline + 1));
    next = offset + newline + 1;
  } else if (page.more) {
    // A line longer than a page comes in pieces, each ending on a whole character.
    const std::string_view piece = core::drop_cut_sequence(bytes);
    chunk = core::decode_lossy(piece);
    next = offset + piece.size();
  }

  // Whether it ended is asked before the exit file is read: the file is written before the
  // job ends, so a poll that says done also carries the code. While pages remain it is not
  // done yet, so the poller comes back for them.
  struct stat st{};
  const bool done = !page.more && (::stat(exit.c_str(), &st) == 0 || (pid && process_gone(*pid)));

  std::optional<std::int32_t> code;
  if (auto text = core::read_file(exit, kMaxExitBytes); text && core::is_valid_utf8(*text))
    code = parse_code(core::trim(*text));

  core::OrderedJson poll;
  poll["chunk"] = std::move(chunk);
  poll["offset"] = next;
  poll["done"] = done;
  poll["code"] = code ? core::OrderedJson(*code) : core::OrderedJson(nullptr);
  poll["stderr"] = done ? error_tail(err) : std::string();
  return poll;
}

bool sr_job_cancel(std::uint32_t pid) {
  if (pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX)) JobTable::instance().terminate(static_cast<pid_t>(pid));
  return true;
}

void set_signal_sender(SignalSender sender) { JobTable::instance().set_sender(std::move(sender)); }

core::Result<bool> sr_job_cleanup(std::string_view id) {
  const fs::path base = TRY(job_base(id));
  for (const char* extension : {".out", ".err", ".exit"}) ::unlink(with(base, extension).c_str());
  return true;
}

}  // namespace site_review::review
