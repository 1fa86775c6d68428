#pragma once
// SyscallTrace: Debian's strace attached to the calling thread, for a test that must see a
// system call happen that leaves no other mark (an fsync). Descriptors are shown with their
// paths, as strace's -y gives them:
//
//   auto trace = testsupport::SyscallTrace::start("fsync,renameat2");
//   ASSERT_TRUE(trace) << trace.error();
//   ... the code under test, on this thread ...
//   auto lines = trace->stop();  // {"fsync(5</tmp/x/file>) = 0", ...}
//
// Only the thread that called start is traced, from the moment start returns to stop.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace testsupport {

class SyscallTrace {
 public:
  // `calls`: strace's list of call names, comma-separated.
  static core::Result<SyscallTrace> start(const std::string& calls);
  SyscallTrace(SyscallTrace&& other) noexcept;
  SyscallTrace& operator=(SyscallTrace&&) = delete;
  ~SyscallTrace();  // detaches when stop was not called

  // Detaches, and the calls seen since start returned, one line each, in order.
  core::Result<std::vector<std::string>> stop();

 private:
  SyscallTrace(pid_t tracer, std::filesystem::path folder) : tracer_(tracer), folder_(std::move(folder)) {}
  void end_tracer();

  pid_t tracer_ = -1;
  std::filesystem::path folder_;  // the log and strace's own messages
};

}  // namespace testsupport
