/*
 * Runs real /bin/sh scripts through ChildProcess and checks, from the parent's side, line
 * exchange, time limits, killing and reaping. A test usually starts a child with shell(), talks to
 * it over its piped stdin and stdout, and ends with wait(), whose status tells an exit code from a
 * fatal signal. gone_within() and state_of() look at the child through /proc instead of asking the
 * class, so these checks need Linux. Scripts that have to be ended by a signal use exec, so the
 * signal hits the sleeping process itself and not a shell in front of it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/process.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// The script travels as one argument after -c, so the shell alone splits and unquotes it. With
// `pipes` false neither stream is piped, which suits tests that look only at the pid and the
// status.
ChildRequest shell(std::string script, bool pipes = true) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .pipe_stdin = pipes, .pipe_stdout = pipes};
}

// A pid that is gone entirely: neither running nor a zombie waiting to be reaped.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A zombie keeps its /proc folder, so a missing folder proves that the child was reaped as
    // well as ended.
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The state letter follows the command name, which stands in parentheses and may contain spaces
// and parentheses itself, so the last ')' is the anchor. In "42 (sh) Z 1" it is at index 6 and the
// letter at 8. A process that is gone leaves nothing to read and gives "".
std::string state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos ? "" : all.substr(close + 2, 1);
}

TEST(ChildProcess, LinesBothWaysThenEndOfInput) {
  // The "oops" lines go to stderr; if they reached the stdout pipe, the reads below would return
  // them between the answers.
  auto child = ChildProcess::start(shell("while read -r line; do echo \"got $line\"; echo oops >&2; done; printf tail"));
  ASSERT_TRUE(child) << child.error();
  // The empty word shows that an empty line still counts as a line and is answered with "got ".
  for (const std::string word : {"one", "two words", ""}) {
    ASSERT_TRUE(child->write_line(word));
    auto line = child->read_line(1024, 10s);
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(*line, std::optional<std::string>("got " + word));
  }
  // End of input is what ends the script's read loop; without it the child would wait for another
  // line and "tail" would not come.
  child->close_stdin();
  EXPECT_EQ(child->read_line(1024, 10s).value(), std::optional<std::string>("tail")) << "the unterminated rest";
  // A result holding nullopt is the end of the output, while a failed read is an error of its own.
  EXPECT_EQ(child->read_line(1024, 10s).value(), std::nullopt);
  EXPECT_EQ(child->wait().code, 0);
}

TEST(ChildProcess, LongLinesAndTheirLimit) {
  auto child = ChildProcess::start(shell("head -c 20000 /dev/zero | tr '\\0' a; echo; head -c 300 /dev/zero | tr '\\0' b; echo"));
  ASSERT_TRUE(child) << child.error();
  auto first = child->read_line(32000, 10s);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->value(), std::string(20000, 'a')) << "longer than the read buffer";
  // The second line has 300 bytes against a limit of 100. The child can still finish, since that
  // little output fits in the pipe unread.
  auto second = child->read_line(100, 10s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, LineErrorKind::too_long);
  EXPECT_EQ(child->wait().code, 0);
}

TEST(ChildProcess, AnOverlongLineCanBeDropped) {
  auto child = ChildProcess::start(shell("head -c 50000 /dev/zero | tr '\\0' a; echo; echo next; printf cut"));
  ASSERT_TRUE(child) << child.error();
  auto first = child->read_line(100, 10s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, LineErrorKind::too_long);
  // True means the line feed was found and passed, so the next read starts cleanly at "next".
  EXPECT_EQ(child->discard_line().value(), true);
  EXPECT_EQ(child->read_line(100, 10s).value(), std::optional<std::string>("next"));
  EXPECT_EQ(child->discard_line().value(), false) << "the output ended before a line feed";
  EXPECT_EQ(child->read_line(100, 10s).value(), std::nullopt);
  EXPECT_EQ(child->wait().code, 0);
}

TEST(ChildProcess, AWriteToAChildThatStopsReadingGivesUp) {
  // After exec, sleep holds the read end of stdin open without reading from it, so a large write
  // fills the pipe instead of breaking it.
  auto child = ChildProcess::start(shell("read -r first; echo \"$first\"; exec sleep 30"));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_line_within("hello", 10s));
  // Getting the echo back proves that the child's only read is over before the large write begins.
  EXPECT_EQ(child->read_line(100, 10s).value(), std::optional<std::string>("hello"));
  auto written = child->write_line_within(std::string(1 << 20, 'x'), 100ms);  // far more than a pipe holds
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, LineErrorKind::timeout);
  child->kill();
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // With the child reaped, nobody holds the read end, so the write fails as io instead of using up
  // its 10 seconds.
  written = child->write_line_within("anyone?", 10s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, LineErrorKind::io);
  EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
}

TEST(ChildProcess, ASilentChildRunsOutOfTimeAndIsKilled) {
  auto child = ChildProcess::start(shell("exec sleep 30"));
  ASSERT_TRUE(child) << child.error();
  auto line = child->read_line(1024, 50ms);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, LineErrorKind::timeout);
  child->kill();
  // The kill closes the child's stdout, so this read finds the end of the output and not a second
  // timeout.
  EXPECT_EQ(child->read_line(1024, 10s).value(), std::nullopt);
  EXPECT_EQ(child->wait().signal, SIGKILL);
  child->kill();  // after reaping: nothing is signalled
}

TEST(ChildProcess, WritingToAnEndedChildIsBrokenPipe) {
  auto child = ChildProcess::start(shell("exit 3"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->read_line(1024, 10s).value(), std::nullopt);
  // Waiting before the write makes sure that the child's end of stdin is closed.
  auto status = child->wait();
  EXPECT_EQ(status.code, 3);
  EXPECT_FALSE(status.success());
  auto written = child->write_line("anyone?");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(ChildProcess, TheHookRunsWhileTheEndedChildStillHoldsItsPid) {
  auto child = ChildProcess::start(shell("exit 0", false));
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  std::string seen;
  // The hook sees "Z" only if the end of the child is noticed before it is reaped; the check after
  // wait() then shows that the reaping did follow.
  child->wait([&] { seen = state_of(pid); });
  EXPECT_EQ(seen, "Z") << "the pid is held by the zombie while the hook runs";
  EXPECT_TRUE(gone_within(pid, 5s));
}

TEST(ChildProcess, AChildNobodyWaitsForIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::start(shell("exec sleep 30"));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  // The sleep lasts 30 seconds and the limit is 10, so the child cannot be gone by simply having
  // finished.
  EXPECT_TRUE(gone_within(pid, 10s));
}

TEST(ChildProcess, PolledWithoutBlockingUntilItEnds) {
  auto quick = ChildProcess::start(shell("exit 3"));
  ASSERT_TRUE(quick) << quick.error();
  std::optional<ExitStatus> status;
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The deadline turns a child that is never reported as ended into a failed test instead of an
  // endless loop.
  while (!status && std::chrono::steady_clock::now() < until) {
    auto state = quick->try_wait();
    ASSERT_TRUE(state) << state.error();
    status = *state;
    if (!status) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(quick->try_wait().value()->code, 3);  // reaped once; the status stays
  EXPECT_EQ(quick->wait().code, 3);

  auto slow = ChildProcess::start(shell("exec sleep 30"));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->try_wait().value(), std::nullopt);
  slow->kill();
  EXPECT_EQ(slow->wait().signal, SIGKILL);
}

TEST(ChildProcess, StartFailuresNameTheProgram) {
  // The failure has to come from start() itself, not from a child that starts and then exits with
  // an error code.
  auto child = ChildProcess::start({.program = "/nonexistent/worker", .pipe_stdin = true});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("/nonexistent/worker"), std::string::npos) << child.error();
  EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

TEST(SignalChild, EndsTheChildAndNeverLowPids) {
  auto child = ChildProcess::start(shell("exec sleep 30", false));
  ASSERT_TRUE(child) << child.error();
  signal_child(child->pid(), SIGTERM);
  EXPECT_EQ(child->wait().signal, SIGTERM);
  signal_child(0, SIGTERM);  // would be our own group
  // For kill(2), 1 is the init process and -1 stands for every process the caller may signal. No
  // assertion follows: the test passes by still running.
  signal_child(1, SIGTERM);
  signal_child(-1, SIGTERM);
}

}  // namespace
}  // namespace core
