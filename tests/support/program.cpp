#include "tests/support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "tests/support/files.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error os_failure(const std::string& what) {
  return std::runtime_error("Program: " + what + ": " + std::strerror(errno));
}

// A close-on-exec pipe; the child's dup2 makes its inheritable copies.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_failure("pipe");
}

std::vector<std::string> child_environment(const Program::Options& options) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"TOLVEKOS_SELFTEST", std::nullopt},
      {"TOLVEKOS_SELFTEST_TYPED", std::nullopt},
  };
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) env.emplace_back(*p);
  for (const auto& [name, value] : changes) {
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "Program: writing to the program failed: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Program::Program(const IsolatedEnv& env, Options options) : home_(env.home()) {
  const std::string program = options.program.empty() ? std::string(TOLVEKOS_PROGRAM) : options.program;
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    for (int fd : {in_, out_, err_}) ::close(fd);
    pid_ = -1;
    errno = rc;
    throw os_failure("cannot start " + program);
  }
  if (options.read_output) read_output();
}

Program::~Program() {
  if (!status_) kill_and_reap();
  if (in_ >= 0) ::close(in_);
  if (!reader_.joinable()) read_output();  // drains what is left, so the thread sees the ends
  reader_.join();
  ::close(out_);
  ::close(err_);
}

void Program::read_output() {
  std::lock_guard lock(mutex_);
  if (reading_) return;
  reading_ = true;
  reader_ = std::thread([this] { read_loop(); });
}

void Program::read_loop() {
  std::string partial;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  char buffer[64 * 1024];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // the descriptor stays open until the destructor
        continue;
      }
      if (i == 1) {
        std::lock_guard lock(mutex_);
        err_text_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1)
        take_line(partial.substr(start, end - start));
      partial.erase(0, start);
    }
  }
  if (!partial.empty()) take_line(std::move(partial));
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

void Program::take_line(std::string line) {
  auto value = core::parse_strict(line);
  std::lock_guard lock(mutex_);
  if (value && value->is_object()) {
    if (value->contains("event"))
      events_.push_back(*value);
    else if (value->contains("id"))
      replies_[core::dump_compact((*value)["id"])] = *value;
  }
  lines_.push_back(std::move(line));
  changed_.notify_all();
}

template <class Pred>
bool Program::wait_until(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait, Pred pred) {
  return changed_.wait_until(lock, Clock::now() + wait, [&] { return pred() || output_ended_; }) && pred();
}

std::int64_t Program::send(std::string_view command, core::Json args, const As& as) {
  const std::int64_t id = next_id_++;
  core::Json request = {{"id", id}, {"cmd", command}, {"args", std::move(args)}};
  if (!as.webview.empty()) request["webview"] = as.webview;
  if (!as.origin.empty()) request["origin"] = as.origin;
  send_line(core::dump_compact(request));
  return id;
}

void Program::send_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  send_bytes(text);
}

void Program::send_bytes(std::string_view bytes) {
  if (in_ < 0) {
    ADD_FAILURE() << "Program: input is closed";
    return;
  }
  write_all(in_, bytes);
}

core::Json Program::call(std::string_view command, core::Json args, const As& as, std::chrono::milliseconds wait) {
  return wait_reply(send(command, std::move(args), as), wait);
}

core::Json Program::asset(std::string_view path, std::chrono::milliseconds wait) {
  const std::int64_t id = next_id_++;
  send_line(core::dump_compact(core::Json{{"id", id}, {"asset", path}}));
  return wait_reply(id, wait);
}

core::Json Program::page(std::string_view webview, core::Json action, std::chrono::milliseconds wait) {
  const std::int64_t id = next_id_++;
  action["id"] = id;
  action["page"] = webview;
  send_line(core::dump_compact(action));
  return wait_reply(id, wait);
}

core::Json Program::wait_reply(std::int64_t id, std::chrono::milliseconds wait) {
  const std::string key = std::to_string(id);
  std::unique_lock lock(mutex_);
  if (!wait_until(lock, wait, [&] { return replies_.contains(key); })) {
    ADD_FAILURE() << "Program: no reply to call " << id << "; standard error:\n" << err_text_;
    return nullptr;
  }
  return replies_[key];
}

core::Json Program::wait_event(std::string_view name, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  auto taken = events_taken_.find(name);
  if (taken == events_taken_.end()) taken = events_taken_.emplace(std::string(name), 0).first;
  const core::Json* found = nullptr;
  auto next = [&] {
    std::size_t seen = 0;
    for (const auto& e : events_) {
      if (e["event"] != name || seen++ != taken->second) continue;
      found = &e;
      return true;
    }
    return false;
  };
  if (!wait_until(lock, wait, next)) {
    ADD_FAILURE() << "Program: no event " << name << "; standard error:\n" << err_text_;
    return nullptr;
  }
  ++taken->second;
  return *found;
}

std::string Program::wait_line(const std::function<bool(std::string_view)>& match, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  const std::string* found = nullptr;
  auto any = [&] {
    for (const auto& line : lines_) {
      if (!match(line)) continue;
      found = &line;
      return true;
    }
    return false;
  };
  if (!wait_until(lock, wait, any)) {
    ADD_FAILURE() << "Program: no matching output line; standard error:\n" << err_text_;
    return {};
  }
  return *found;
}

std::vector<core::Json> Program::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> Program::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string Program::err() const {
  std::lock_guard lock(mutex_);
  return err_text_;
}

std::string Program::log() const { return slurp(home_ / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }

void Program::close_input() {
  if (in_ < 0) return;
  ::close(in_);
  in_ = -1;
}

void Program::signal(int signo) {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

Program::Exit Program::finish(std::chrono::milliseconds wait) {
  close_input();
  read_output();
  const auto deadline = Clock::now() + wait;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return output_ended_; }))
      ADD_FAILURE() << "Program: the program did not end its output after end of input";
  }
  // Its output has ended, so it is on its way out: waiting for the status is short.
  while (!status_ && Clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status_) {
    ADD_FAILURE() << "Program: the program did not exit after end of input";
    kill_and_reap();
  }
  Exit exit;
  if (WIFEXITED(*status_)) exit.code = WEXITSTATUS(*status_);
  if (WIFSIGNALED(*status_)) exit.signal = WTERMSIG(*status_);
  exit.err = err();
  return exit;
}

void Program::kill_and_reap() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);  // its own group: the program and anything it started
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
}

std::filesystem::path program_copy(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto copy = folder / "tolvekos";
  std::error_code linked;
  std::filesystem::create_hard_link(TOLVEKOS_PROGRAM, copy, linked);
  if (linked) std::filesystem::copy_file(TOLVEKOS_PROGRAM, copy);
  return copy;
}

}  // namespace testsupport
