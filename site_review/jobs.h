#pragma once
// Reviewer-runner jobs: the workspace's "reviewRunner" started in the background inside a
// project folder, its output, error output and exit status in files under
// <root>/sessions/.jobs, followed by polling.
//
// The job is a /bin/sh that leads its own process group and runs one fixed script: the runner
// and its arguments arrive as positional parameters, never inside the script. A thread per job
// waits for exactly its shell, so this run knows which of its jobs have ended: that, not the
// pid (which the system reuses), is the end test of its own jobs, and only a group this run
// started and has not yet reaped is ever signalled.
//
// Lock order: the job table's lock is a leaf, held only around the table and the one kill(2).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace site_review::review {

inline constexpr const char* kBadJobId = "bad job id";
inline constexpr const char* kNoRunner = "Choose a reviewer runner in your workspace first";
inline constexpr const char* kRunnerMissing = "quorrin not found";
inline constexpr const char* kNoProjectFolder = "Project folder not found: ";

// The shell's script: the exit file's path is $0, the runner and its arguments "$@".
inline constexpr std::string_view kJobScript = R"("$@"; c=$?; echo $c > "$0.tmp"; mv "$0.tmp" "$0")";

// <root>/sessions/.jobs/qv-<id> for an id of ASCII letters, digits, '-' and '_'; makes the job
// folder (a failure to make it shows later).
core::Result<std::filesystem::path> job_base(std::string_view id);

// The runner's arguments: model, permissions, stream JSON, then the session to resume when
// there is one, then the prompt.
std::vector<std::string> runner_args(const std::optional<std::string>& session_id, const std::string& prompt);

// sr_job_start: the shell's process id.
core::Result<std::uint32_t> sr_job_start(std::string_view id, const std::string& folder,
                                         const std::optional<std::string>& session_id, const std::string& prompt);

// A poll hands over at most this much of the ".out" file; the offset it answers is where the
// next poll goes on.
inline constexpr std::size_t kMaxPollBytes = std::size_t{1} << 20;

// sr_job_poll: {"chunk", "offset", "done", "code", "stderr"}: the complete lines written to the
// ".out" file since `offset`, at most kMaxPollBytes of them (a longer line in pieces of that
// size, cut between characters), and whether the job has ended: false while more than a page
// of output is left, so the poller, which stops at done, gets all of it.
core::Result<core::OrderedJson> sr_job_poll(std::string_view id, std::uint64_t offset,
                                            std::optional<std::uint32_t> pid);

// sr_job_cancel: ends the job's process group when it is a job of this run still running;
// anything else signals nothing. Always true.
bool sr_job_cancel(std::uint32_t pid);

// sr_job_cleanup: removes the job's files.
core::Result<bool> sr_job_cleanup(std::string_view id);

// How a job's process group is signalled: kill(2), unless a test listens in.
using SignalSender = std::function<int(pid_t, int)>;
void set_signal_sender(SignalSender sender);

}  // namespace site_review::review
