/*
 * Attaches strace to the calling thread as a child process and returns the system calls it logged.
 * start makes a temporary folder, launches strace writing into it, waits until the kernel names
 * that child as this thread's tracer, then makes a marker call; stop ends strace and returns the
 * log lines after the marker. A SyscallTrace owns both the child and the folder, so destroying it
 * ends the one and removes the other.
 */
#include "tests/support/syscall_trace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files.h"
#include "core/process.h"
#include "core/unique_fd.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kStrace = "/usr/bin/strace";
// A call the code under test does not make, made once the trace runs: the log starts after it.
constexpr const char* kMarkerCall = "getppid";

std::string read_or_empty(const fs::path& file) {
  // Failure to read becomes an empty string, so an unreadable log reaches stop as one without a
  // marker and is reported as an error.
  auto text = core::read_file(file, 16 * 1024 * 1024);
  return text ? *text : std::string();
}

// The pid tracing the calling thread, 0 for none.
pid_t tracer_of_this_thread() {
  const std::string status = read_or_empty("/proc/thread-self/status");
  const std::size_t at = status.find("TracerPid:");
  // The 10 skips "TracerPid:" and atoi skips the tab after it: "TracerPid:\t4711" gives 4711.
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(status.c_str() + at + 10));
}

}  // namespace

core::Result<SyscallTrace> SyscallTrace::start(const std::string& calls) {
  std::string pattern = (fs::temp_directory_path() / "syscall-trace-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return core::fail("cannot make a folder for the trace");
  const fs::path folder = pattern;
  core::UniqueFd messages(::open((folder / "strace.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!messages) return core::fail("cannot create the trace's message file");

  auto tracer = core::start_child({.program = kStrace,
                                   .args = {"-qq", "-y", "-e", "trace=" + calls + "," + kMarkerCall, "-o",
                                            (folder / "trace.log").string(), "-p", std::to_string(::gettid())}},
                                  -1, messages.get());
  if (!tracer) return core::fail(tracer.error().message);
  // From here the object owns child and folder, so every early return below cleans up both.
  SyscallTrace trace(*tracer, folder);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tracer_of_this_thread() != *tracer) {
    int status = 0;
    if (::waitpid(*tracer, &status, WNOHANG) == *tracer) {
      // waitpid has reaped the child and its pid may be reused, so the destructor must not signal
      // it.
      trace.tracer_ = -1;
      return core::fail("strace ended before it attached: " + read_or_empty(folder / "strace.err"));
    }
    if (std::chrono::steady_clock::now() > deadline) return core::fail("strace did not attach within 10 s");
    std::this_thread::sleep_for(5ms);
  }
  // Attached is not yet traced: strace still has to stop this thread once and resume it.
  std::this_thread::sleep_for(50ms);
  (void)::getppid();
  return trace;
}

SyscallTrace::SyscallTrace(SyscallTrace&& other) noexcept
    : tracer_(std::exchange(other.tracer_, -1)), folder_(std::move(other.folder_)) {}

SyscallTrace::~SyscallTrace() {
  end_tracer();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

void SyscallTrace::end_tracer() {
  // Makes a second call harmless: the destructor runs this again after stop.
  if (tracer_ < 0) return;
  ::kill(tracer_, SIGTERM);  // our own child, not yet reaped: strace detaches and ends
  int status = 0;
  // Waiting for the exit, not just signalling, means strace has finished writing before stop reads
  // the log.
  while (::waitpid(tracer_, &status, 0) < 0 && errno == EINTR) {
  }
  tracer_ = -1;
}

core::Result<std::vector<std::string>> SyscallTrace::stop() {
  end_tracer();
  const std::string log = read_or_empty(folder_ / "trace.log");
  std::vector<std::string> lines;
  bool marked = false;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    // Calls logged before the marker belong to start itself and are dropped along with it.
    if (line.starts_with(kMarkerCall)) {
      marked = true;
      continue;
    }
    if (marked && !line.empty()) lines.push_back(std::move(line));
  }
  if (!marked) return core::fail("the trace began late: " + read_or_empty(folder_ / "strace.err"));
  return lines;
}

}  // namespace testsupport
