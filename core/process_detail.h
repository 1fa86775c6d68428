#pragma once
// Pieces of the process runner shared by its two files (process.cpp, child_process.cpp);
// not for use elsewhere.

#include <sys/types.h>

#include "core/process.h"
#include "core/result.h"

namespace core::detail {

// A close-on-exec pipe with both ends above 2.
Status make_pipe(int& read_end, int& write_end);

// Starts `cmd` (its program, args, search_path, env_changes and cwd; nothing else of it is
// read) with the given descriptors as its standard input, output and error (-1: /dev/null),
// in a process group of its own, with the runner's other rules. The caller reaps it.
Result<pid_t, StartError> spawn(const ProcessRequest& cmd, int in_fd, int out_fd, int err_fd);

}  // namespace core::detail
