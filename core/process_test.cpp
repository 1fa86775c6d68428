/*
 * Runs real system programs through the process runner and checks what comes back: output, exit
 * code or signal, time-outs, caps, program lookup, environment, descriptors and signal state.
 * Tests that expect a run go through run_ok, which reports a failure to run and yields an empty
 * ProcessOutput, so later checks can still read a result. Tests of refusals call the runner
 * directly and look at its error. Several tests change state of the whole test process
 * (environment, working folder, signal actions) and put it back, so they must not run side by side
 * in one process.
 */
#include "core/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/random.h"
#include "tests/support/desktop_session.h"
#include "tests/support/files.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A new folder for one test, removed with all its content when the test leaves scope, even through
// a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so the template must be a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "tolvekos-process-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    // Links in the temporary path are resolved so that path() equals what pwd prints in a child
    // started there.
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // With the error_code form, a folder that cannot be removed is left behind instead of throwing
    // from the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  // A null `value` unsets the variable. The old value is copied before the change, because setenv
  // may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // nullopt means the variable was not set, which the destructor restores by unsetting it; a
  // variable set to "" comes back as "".
  std::optional<std::string> old_;
};

// The stream is a temporary, so the script is flushed and closed before anything runs it; Linux
// refuses to execute a file still open for writing. The chmod sets the exact mode whatever the
// umask is, and callers pass 0644 to get a file that may not be executed.
void write_script(const fs::path& p, std::string_view body, mode_t mode = 0755) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// "ok" means only that the program was started and waited for: a non-zero exit, a signal or a
// time-out still comes back as a result for the caller to check.
ProcessOutput run_ok(const ProcessRequest& cmd) {
  auto r = run_process(cmd);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : ProcessOutput{};
}

// A distinct input per thread and round, up to about 100 KiB.
std::string fmt_input(int thread, int round) {
  // Thread 0, round 0 gives 6000 times 'a'; thread 15, round 9 gives 96009 times 'p'. From thread
  // 10 on (66000 bytes) an input exceeds the 65536 bytes a Linux pipe holds by default, so small
  // and large transfers run side by side.
  return std::string(static_cast<std::size_t>(6000 * (thread + 1) + round), static_cast<char>('a' + thread));
}

// The whole script travels as one argument after -c, so it needs no quoting beyond that of C++.
ProcessRequest sh(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(Process, CapturesLargeStdoutAndStderrTogether) {
  // stderr is filled first: a reader that waited for the end of stdout would deadlock.
  auto r = run_ok(sh("yes e | head -c 1048576 >&2; yes o | head -c 1048576; yes e | head -c 10 >&2"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.success());
  ASSERT_EQ(r.out.size(), 1048576u);
  // 1048576 bytes from the first command plus the 10 written after stdout was filled.
  ASSERT_EQ(r.err.size(), 1048586u);
  // Only "o" lines in stdout and only "e" lines in stderr show that the two streams were not
  // mixed.
  EXPECT_EQ(r.out.find_first_not_of("o\n"), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of("e\n"), std::string::npos);
}

TEST(Process, StdinRoundTripThroughCat) {
  // 4 MiB is far more than the pipes hold. cat stops reading once its own output pipe is full, so
  // the runner must read and write in turns; random data also covers zero bytes.
  std::string input = random_bytes(4 << 20);
  auto r = run_ok({.program = "/bin/cat", .stdin_data = input});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.stdin_incomplete);
}

// The child reads no input until its megabyte of stderr is drained. A runner that wrote all of
// stdin first would block for good, with both sides waiting on a full pipe.
TEST(Process, StdinWrittenWhileChildFillsStderr) {
  std::string input(2 << 20, 'i');
  auto r = run_ok({.program = "/bin/sh",
                   .args = {"-c", "yes e | head -c 1048576 >&2; cat; echo done >&2"},
                   .stdin_data = input});
  EXPECT_TRUE(r.success());
  EXPECT_TRUE(r.out == input);
  // The extra 5 bytes are "done\n", written after cat saw the end of its input.
  EXPECT_EQ(r.err.size(), 1048576u + 5);
}

TEST(Process, EmptyStdinDataAndNoStdin) {
  // Empty data must still end the child's input; if the write end stayed open, cat would wait
  // forever.
  auto r = run_ok({.program = "/bin/cat", .stdin_data = ""});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "");

  r = run_ok({.program = "/bin/cat"});  // /dev/null: end of input at once
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "");

  // readlink reports on its own descriptor 0, which shows that a request without stdin_data gets
  // the null device and not the test's own input.
  r = run_ok({.program = "/bin/readlink", .args = {"/proc/self/fd/0"}});
  EXPECT_EQ(r.out, "/dev/null\n");
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action would end the test
// process itself.
TEST(Process, ChildClosingStdinEarlyDoesNotKillUs) {
  // true exits without reading, so most of the 8 MiB can never be delivered.
  auto r = run_ok({.program = "/bin/true", .stdin_data = std::string(8 << 20, 'x')});
  EXPECT_TRUE(r.success());
  // Here the child lives on after closing its input: the failed write must end only the feeding of
  // stdin, and the "ok" printed 0.1 s later must still be collected.
  r = run_ok({.program = "/bin/sh", .args = {"-c", "head -c 5; exec <&-; sleep 0.1; echo ok"},
              .stdin_data = std::string(8 << 20, 'x')});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "xxxxxok\n");
  // Unread input is reported apart from success(), which depends on how the child ended and not on
  // how much it read.
  EXPECT_TRUE(r.stdin_incomplete);
}

TEST(Process, StderrAloneDiscarded) {
  auto r = run_ok({.program = "/bin/sh",
                   .args = {"-c", "readlink /proc/self/fd/2; echo to-err >&2; echo out"},
                   .discard_stderr = true});
  // The first line is the child's descriptor 2 as readlink sees it: stderr goes to the null
  // device, not into a pipe that is read and thrown away.
  EXPECT_EQ(r.out, "/dev/null\nout\n");
  EXPECT_EQ(r.err, "");
}

// The script asks for /proc/$$/fd/1, the shell's own stdout, because inside $(...) descriptor 1 of
// readlink is the pipe of the substitution.
TEST(Process, StdoutDiscardedAndStderrCapped) {
  // The child writes far more than it keeps, and still runs to its end.
  auto r = run_ok({.program = "/bin/sh",
                   .args = {"-c", "echo $(readlink /proc/$$/fd/1) >&2; yes e | head -c 1048576 >&2; echo out; exit 3"},
                   .discard_stdout = true,
                   .max_error = 1000});
  // Reaching exit 3 proves that passing max_error does not kill the child, unlike passing
  // max_output.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.err.size(), 1000u);
  // The start of stderr is what is kept: 10 bytes of "/dev/null\n", then "e" lines up to 1000
  // bytes.
  EXPECT_TRUE(r.err.starts_with("/dev/null\ne\ne\n")) << r.err.substr(0, 20);
}

TEST(Process, OutputPastTheCapKillsTheChild) {
  // yes never stops by itself, so the call can return only because the runner ended it at the cap.
  auto r = run_ok({.program = "/usr/bin/yes", .max_output = 1 << 20});
  EXPECT_TRUE(r.output_overflow);
  // Output is cut at exactly the cap, even if the read that crossed it brought more.
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.signal, SIGKILL);

  EXPECT_FALSE(r.success());

  // Five bytes under a cap of 5 are no overflow; it takes a sixth byte, as in the run after this
  // one.
  r = run_ok({.program = "/bin/sh", .args = {"-c", "printf 12345"}, .max_output = 5});
  EXPECT_FALSE(r.output_overflow);
  EXPECT_EQ(r.out, "12345");
  EXPECT_TRUE(r.success());
  // A child that wrote past the cap is no success even when it ended by itself first.
  r = run_ok({.program = "/bin/sh", .args = {"-c", "printf 123456"}, .max_output = 5});
  EXPECT_TRUE(r.output_overflow);
  EXPECT_FALSE(r.success());
}

TEST(Process, FailuresTellStartFromWaiting) {
  // The detailed form returns the stage along with the message, so a caller can tell a program
  // that never ran from one whose result was lost.
  auto r = run_process_detailed({.program = "/nonexistent/tolvekos-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, ProcessStage::start);
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;

  // With SIGCHLD ignored the kernel reaps the child itself, so waiting for it fails.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  // The signal action belongs to the whole process, so the old one is saved here and put back
  // right after the single run that needs it.
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  r = run_process_detailed({.program = "/bin/true"});
  ::sigaction(SIGCHLD, &old, nullptr);
  // Checked only after SIGCHLD is restored: a failing ASSERT returns from the test at once and
  // would leave it ignored for the tests that follow.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, ProcessStage::wait);
  EXPECT_NE(r.error().message.find("cannot wait for /bin/true"), std::string::npos) << r.error().message;
}

TEST(Process, ExitCodes) {
  auto r = run_ok({.program = "/bin/true"});
  EXPECT_EQ(r.exit_code, 0);
  // A normal exit sets exit_code and leaves signal empty; death by a signal does the reverse, as
  // KilledBySignal checks.
  EXPECT_EQ(r.signal, std::nullopt);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.success());

  r = run_ok({.program = "/bin/false"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(r.success());

  r = run_ok(sh("echo out; echo err >&2; exit 42"));
  EXPECT_EQ(r.exit_code, 42);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.success());
}

TEST(Process, KilledBySignal) {
  // The shell signals itself, so the death is not the runner's doing and timed_out must stay
  // false.
  auto r = run_ok(sh("kill -TERM $$"));
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.success());
}

TEST(Process, TimeOutKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_ok({.program = "/bin/sleep", .args = {"30"}, .timeout = 100ms});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.success());
  // The lower bound catches a kill before the deadline. The upper one is loose for slow machines,
  // yet well short of the 30 s the child would sleep.
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 10s);

  // Output written before the time-out is kept.
  r = run_ok({.program = "/bin/sh", .args = {"-c", "echo before; echo also >&2; sleep 30"}, .timeout = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.err, "also\n");
}

TEST(Process, TimeOutKillsGrandchildrenHoldingThePipes) {
  auto start = std::chrono::steady_clock::now();
  // The shell and its background sleep both hold the output pipes. Killing the shell alone would
  // leave the sleep holding them open, and a reader waiting for end of file would hang for 30 s,
  // so the whole group has to die.
  auto r = run_ok({.program = "/bin/sh", .args = {"-c", "sleep 30 & wait"}, .timeout = 100ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);

  // The child exits at once; its background grandchild keeps the pipes open.
  start = std::chrono::steady_clock::now();
  r = run_ok({.program = "/bin/sh", .args = {"-c", "sleep 30 & echo started"}, .timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  // The shell had already exited with 0, and that status is kept although the time-out ended the
  // run; success() is false all the same.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_FALSE(r.success());
}

// Both pipes reach end of file almost at once, so the deadline must also cover the wait for the
// child's exit and not just the reading.
TEST(Process, TimeOutAppliesAfterTheChildClosedItsPipes) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_ok({.program = "/bin/sh", .args = {"-c", "exec >&- 2>&-; sleep 30"}, .timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Process, DiscardedOutputWaitsOnlyForTheChild) {
  // A hand-off tool: it starts a long-lived program and exits at once. Its pipes must not tie
  // us to that program (no time-out here: the call would otherwise wait for 30 s).
  auto r = run_ok({.program = "/bin/sh", .args = {"-c", "sleep 30 & echo handed off; exit 3"}, .discard_output = true});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, QuickChildWithinTimeOut) {
  // The call must return when the child is done, not sit out the 30 s it is allowed.
  auto r = run_ok({.program = "/bin/sh", .args = {"-c", "echo hi"}, .timeout = 30s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "hi\n");
}

TEST(Process, SpawnFailuresNameTheProgram) {
  auto r = run_process({.program = "/nonexistent/tolvekos-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/tolvekos-no-such-program"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();

  TempDir dir;
  // Mode 0644 lets the file be read but not executed, which the system reports as "Permission
  // denied".
  write_script(dir.path() / "not-executable", "echo no", 0644);
  r = run_process({.program = (dir.path() / "not-executable").string()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not-executable"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("Permission denied"), std::string::npos) << r.error();

  // No shebang: no shell is ever used to run it.
  std::ofstream(dir.path() / "no-shebang") << "echo no\n";
  ::chmod((dir.path() / "no-shebang").c_str(), 0755);
  r = run_process({.program = (dir.path() / "no-shebang").string()});
  // The kernel rejects a text file without an interpreter line; execvp would then retry it with
  // /bin/sh, and this check makes sure nothing like that happens.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no-shebang"), std::string::npos) << r.error();

  r = run_process({.program = "/bin/true", .cwd = dir.path() / "missing"});
  ASSERT_FALSE(r);
  // The program exists, so the message has to name the folder that could not be entered.
  EXPECT_NE(r.error().find("missing"), std::string::npos) << r.error();

  // An empty name is an error and not a lookup of nothing.
  EXPECT_FALSE(run_process({.program = ""}));
  r = run_process({.program = "bin/true", .search_path = true});  // relative paths never run
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("absolute"), std::string::npos) << r.error();
  EXPECT_FALSE(run_process({.program = "./true"}));
  // The explicit length keeps the zero byte in the string. Program arguments end at the first zero
  // byte, so the child would get "a" instead of the three bytes asked for; the request is refused.
  EXPECT_FALSE(run_process({.program = "/bin/echo", .args = {std::string("a\0b", 3)}}));
}

TEST(Process, BareNameNeedsSearchPath) {
  TempDir dir;
  fs::create_directory(dir.path() / "bin");
  fs::create_directory(dir.path() / "cwd");
  write_script(dir.path() / "bin" / "tolvekos-hello", "echo \"hello $1\"");
  write_script(dir.path() / "cwd" / "tolvekos-in-cwd", "echo wrong");
  // A relative entry, an empty one and a folder that does not exist all come before the one that
  // holds the script, so the lookup has to pass over the three of them.
  ScopedEnv path("PATH", ("relative::/nonexistent:" + (dir.path() / "bin").string()).c_str());

  auto r = run_ok({.program = "tolvekos-hello", .args = {"world"}, .search_path = true});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "hello world\n");

  // The same name that just ran is refused without search_path, and the message points to that
  // option.
  auto refused = run_process({.program = "tolvekos-hello", .args = {"world"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("tolvekos-hello"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("search_path"), std::string::npos) << refused.error();

  // Neither the empty PATH entry nor "relative" means the working folder.
  for (const auto& cwd : {dir.path() / "cwd", dir.path()}) {
    // The script lies in the child's working folder in the first round, where the shell's reading
    // of an empty PATH entry would find it.
    refused = run_process({.program = "tolvekos-in-cwd", .search_path = true, .cwd = cwd});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not found"), std::string::npos) << refused.error();
  }
  fs::create_directory(dir.path() / "relative");
  write_script(dir.path() / "relative" / "tolvekos-in-cwd", "echo wrong");
  fs::path old = fs::current_path();
  // Now the runner's own working folder is tested: from "cwd" the empty entry would hit, and from
  // its parent the entry "relative" would.
  fs::current_path(dir.path() / "cwd");
  refused = run_process({.program = "tolvekos-in-cwd", .search_path = true});
  fs::current_path(dir.path());
  auto relative = run_process({.program = "tolvekos-in-cwd", .search_path = true});
  // Both results are stored first and the folder is restored before they are checked, so a failure
  // cannot strand later tests in a folder about to be deleted.
  fs::current_path(old);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(relative);

  write_script(dir.path() / "bin" / "tolvekos-plain", "echo no", 0644);
  refused = run_process({.program = "tolvekos-plain", .search_path = true});
  ASSERT_FALSE(refused);
  // A file that is there but may not be executed gets a different message from one that is
  // missing.
  EXPECT_NE(refused.error().find("not executable"), std::string::npos) << refused.error();

  // The lookup itself: the first regular file we may execute, in an absolute folder.
  TempDir lookup;
  for (const char* folder : {"a", "b", "c", "cwd"}) fs::create_directory(lookup.path() / folder);
  write_script(lookup.path() / "a" / "plain", "echo no", 0644);  // not executable
  fs::create_directory(lookup.path() / "a" / "folder");         // not a file
  write_script(lookup.path() / "b" / "plain", "echo b");
  write_script(lookup.path() / "b" / "folder", "echo b");
  write_script(lookup.path() / "c" / "plain", "echo c");
  write_script(lookup.path() / "cwd" / "here", "echo wrong");
  // The link sits in "a" while its target is in "c", to show that links are followed but the path
  // returned is that of the link.
  fs::create_symlink(lookup.path() / "c" / "plain", lookup.path() / "a" / "linked");
  const std::string a = (lookup.path() / "a").string();
  const std::string b = (lookup.path() / "b").string();
  const std::string c = (lookup.path() / "c").string();

  // One lookup: `found` is the path expected, or nullopt when the lookup must fail with `miss`.
  struct Case {
    std::string name, path;
    std::optional<fs::path> found;
    ProgramLookup miss = ProgramLookup::not_found;
  };
  // In the first case a/plain is passed over for its mode and b/plain wins over c/plain by order.
  // With "a" alone the same name gives not_executable, since a candidate was seen. "b/plain" fails
  // although lookup/b/plain exists, because a name with a slash is not searched for, and the empty
  // name must not match the folder itself.
  const Case cases[] = {
      {"plain", a + ":" + b + ":" + c, lookup.path() / "b" / "plain"},
      {"folder", a + ":" + b, lookup.path() / "b" / "folder"},
      {"linked", a, lookup.path() / "a" / "linked"},
      {"plain", a, std::nullopt, ProgramLookup::not_executable},
      {"missing", a + ":" + b, std::nullopt},
      // Neither an empty entry nor a relative one means the working folder.
      {"here", "::cwd:.", std::nullopt},
      {"", b, std::nullopt},
      {"b/plain", lookup.path().string(), std::nullopt},
      {"plain", "", std::nullopt},
  };
  // This folder holds an executable "here", so an empty entry or "." taken as the working folder
  // would wrongly find it.
  fs::current_path(lookup.path() / "cwd");
  for (const auto& t : cases) {
    const auto got = find_program(t.name, t.path);
    if (t.found) {
      EXPECT_EQ(got, *t.found) << t.name << " in " << t.path;
    } else {
      // The reason is compared too, so not_found and not_executable cannot be swapped unnoticed.
      EXPECT_EQ(got, std::unexpected(t.miss)) << t.name << " in " << t.path;
    }
  }
  fs::current_path(old);
}

TEST(Process, ArgumentsArePassedVerbatimWithArgv0AsGiven) {
  auto r = run_ok({.program = "/bin/sh",
                   .args = {"-c", "printf '%s|' \"$0\" \"$@\"", "zero", "a b", "$HOME", "", "*", "'\"; ls"}});
  // After -c the shell takes the next argument as $0, here "zero", and the rest as $@. The
  // unexpanded $HOME and *, and the empty argument seen as "||", show that no shell touched the
  // list on its way.
  EXPECT_EQ(r.out, "zero|a b|$HOME||*|'\"; ls|");

  ScopedEnv path("PATH", "/usr/bin:/bin");
  r = run_ok({.program = "sh", .args = {"-c", "echo $0"}, .search_path = true});
  // argv[0] is the bare name from the request, not the path the search found.
  EXPECT_EQ(r.out, "sh\n");
  r = run_ok({.program = "/bin/sh", .args = {"-c", "echo $0"}});
  EXPECT_EQ(r.out, "/bin/sh\n");
}

TEST(Process, EnvironmentChanges) {
  ScopedEnv keep("TOLVEKOS_TEST_KEEP", "kept");
  ScopedEnv drop("TOLVEKOS_TEST_DROP", "dropped");
  ScopedEnv over("TOLVEKOS_TEST_OVER", "old");
  // Changes apply in order: TOLVEKOS_TEST_LATER is set and then removed, so it must be absent.
  // Removing TOLVEKOS_TEST_NEVER, which was not set, is no error.
  auto r = run_ok({.program = "/usr/bin/env",
                   .env_changes = {{"TOLVEKOS_TEST_SET", "a=b c"},
                                   {"TOLVEKOS_TEST_DROP", std::nullopt},
                                   {"TOLVEKOS_TEST_OVER", "new"},
                                   {"TOLVEKOS_TEST_EMPTY", ""},
                                   {"TOLVEKOS_TEST_LATER", "first"},
                                   {"TOLVEKOS_TEST_LATER", std::nullopt},
                                   {"TOLVEKOS_TEST_NEVER", std::nullopt}}});
  // A newline on both sides ties the match to a whole line. The value holds "=" itself, so only
  // the first "=" separates name from value.
  EXPECT_NE(r.out.find("\nTOLVEKOS_TEST_SET=a=b c\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nTOLVEKOS_TEST_KEEP=kept\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nTOLVEKOS_TEST_OVER=new\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nTOLVEKOS_TEST_EMPTY=\n"), std::string::npos) << r.out;
  // The new value must replace the old entry; appending it would leave two entries with the same
  // name.
  EXPECT_EQ(r.out.find("TOLVEKOS_TEST_OVER=old"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TOLVEKOS_TEST_DROP"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("TOLVEKOS_TEST_LATER"), std::string::npos) << r.out;
  // Prefixes of other names are left alone.
  EXPECT_EQ(std::string(std::getenv("TOLVEKOS_TEST_DROP")), "dropped");

  // Removal must compare whole names: matching by prefix would take TOLVEKOS_TEST_KEEP away as
  // well.
  r = run_ok({.program = "/usr/bin/env", .env_changes = {{"TOLVEKOS_TEST", std::nullopt}}});
  EXPECT_NE(r.out.find("TOLVEKOS_TEST_KEEP=kept"), std::string::npos) << r.out;

  // With the value "x", the name "A=B" would reach the child as A set to "B=x"; an empty name and
  // one with a zero byte cannot be expressed either.
  for (const std::string& bad : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
    auto refused = run_process({.program = "/usr/bin/env", .env_changes = {{bad, "x"}}});
    EXPECT_FALSE(refused) << bad;
  }
}

TEST(Process, WorkingFolder) {
  TempDir dir;
  auto r = run_ok({.program = "/bin/pwd", .cwd = dir.path()});
  EXPECT_EQ(r.out, dir.path().string() + "\n");
  std::ofstream(dir.path() / "file") << "x";
  // The path exists but is no folder, so entering it fails and the program must not run elsewhere
  // instead.
  EXPECT_FALSE(run_process({.program = "/bin/pwd", .cwd = dir.path() / "file"}));
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  // Even a descriptor opened without O_CLOEXEC stays behind.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Supplying stdin gives each run an input pipe too, so while one thread starts its child
        // the others have pipes open that could slip into it.
        auto r = run_process({.program = "/bin/ls", .args = {"/proc/self/fd"}, .stdin_data = "x"});
        // 3 is the folder ls itself opened to list.
        if (!r || r->out != "0\n1\n2\n3\n") {
          ADD_FAILURE() << (r ? r->out : r.error());
          ++failures;
        }
      }
    });
  }
  // The stray descriptor stays open until the last run is over; closed earlier, it would test
  // nothing.
  for (auto& t : threads) t.join();
  ::close(stray);
  EXPECT_EQ(failures, 0);
}

TEST(Process, ManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string input = fmt_input(t, i);
        auto r = run_process({.program = "/bin/sh", .args = {"-c", "cat; echo err >&2; exit 3"}, .stdin_data = input});
        // The input comes back through cat, so data crossing over from another thread shows up as
        // a wrong letter or length.
        if (!r || r->out != input || r->err != "err\n" || r->exit_code != 3) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST(Process, ChildStartsWithDefaultSignalsAndItsOwnGroup) {
  // An ignored signal stays ignored across exec, so the child would inherit this unless the runner
  // resets it.
  ignore_sigpipe();
  ignore_sigpipe();  // idempotent
  struct sigaction current{};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The signal mask is inherited as well; SIGTERM is blocked just for this one start and the old
  // mask is put back before the checks.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto r = run_ok({.program = "/bin/grep", .args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; the standard
  // ones, SIGPIPE among them, must all be at their default and none blocked.
  ASSERT_EQ(r.out.size(), 50u) << r.out;
  // Each line is 25 characters: 8 for "SigBlk:" and the tab, 16 hexadecimal digits and the
  // newline, which makes 50 for the two.
  EXPECT_EQ(r.out.substr(0, 25), "SigBlk:\t0000000000000000\n") << r.out;
  EXPECT_EQ(r.out.substr(25, 8), "SigIgn:\t") << r.out;
  // Bit n-1 stands for signal n, so the mask 0x7fffffff covers signals 1 to 31 and leaves out 32
  // and 33. SIGPIPE, number 13, would show as 0x1000.
  EXPECT_EQ(std::stoull(r.out.substr(33, 16), nullptr, 16) & 0x7fffffffULL, 0u) << r.out;

  // With SIGPIPE at its default, `yes` dies quietly when head is done.
  r = run_ok(sh("yes | head -c 3"));
  EXPECT_EQ(r.out, "y\ny");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.success());

  r = run_ok(sh("read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo $pid $pgrp"));
  auto space = r.out.find(' ');
  ASSERT_NE(space, std::string::npos) << r.out;
  // For "123 123\n" the part before the space plus a newline equals the part after it: process id
  // and group id agree, so the child leads its group.
  EXPECT_EQ(r.out.substr(0, space) + "\n", r.out.substr(space + 1));
  EXPECT_NE(r.out.substr(0, space), std::to_string(::getpgrp()));
}


// A process that is gone (reaped), not merely exited (a zombie).
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST(ProcessStart, ReturnsWhileTheChildRunsAndReapsOnlyThatChild) {
  TempDir dir;
  const fs::path fifo = dir.path() / "go", pid_file = dir.path() / "pid", out = dir.path() / "out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A child of our own that a waitpid(-1) would steal.
  pid_t own = -1;
  {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    // This child exits soon and stays a zombie until the waitpid at the end of the test.
    ASSERT_EQ(::posix_spawn(&own, "/bin/true", nullptr, nullptr, argv, environ), 0);
  }

  // The child blocks on the FIFO until this test writes to it: start must not wait for it.
  auto started = start_reaped(sh("echo $$ > '" + pid_file.string() + "'; cat '" + fifo.string() + "' > '" +
                                 out.string() + "'; echo out; echo err >&2"));
  ASSERT_TRUE(started) << started.error().message;
  // Opening a FIFO for writing blocks until a reader has it open, so this line also waits for the
  // child's cat.
  std::ofstream(fifo) << "go";
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::slurp(out) == "go"; }));
  // The shell wrote its id before it started cat, so once "go" has arrived the file is complete.
  const pid_t pid = std::stoi(testsupport::slurp(pid_file));
  EXPECT_TRUE(testsupport::wait_until([&] { return gone(pid); })) << "left as a zombie";

  int status = 0;
  // Had the runner reaped this child too, waitpid would return -1 here instead of its id.
  EXPECT_EQ(::waitpid(own, &status, 0), own) << "another child was reaped";
}

TEST(ProcessStart, FailuresCarryTheSystemsErrorNumber) {
  auto missing = start_reaped({.program = "/nonexistent/tolvekos-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_NE(missing.error().message.find("/nonexistent/tolvekos-no-such-program"), std::string::npos);

  TempDir dir;
  write_script(dir.path() / "not-executable", "exit 0", 0644);
  auto refused = start_reaped({.program = (dir.path() / "not-executable").string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);

  auto relative = start_reaped({.program = "bin/true"});
  ASSERT_FALSE(relative);
  // The relative path is turned down by the runner's own rule and no system call failed, so there
  // is no error number to report.
  EXPECT_EQ(relative.error().code, 0);
}

TEST(ProcessStart, ChildWritesToTheGivenFilesInItsOwnGroupUntilReaped) {
  TempDir dir;
  const fs::path out = dir.path() / "out", err = dir.path() / "err";
  // The descriptors are close-on-exec, yet the child must end up with them as its standard output
  // and error.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  auto request = sh("pwd; echo \"$WHO\" >&2; ps -o pgid= -p $$ | tr -d ' ' >&2; exit 4");
  request.cwd = dir.path();
  request.env_changes = {{"WHO", "job"}};
  auto pid = start_child(request, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  // Our copies are closed before this check so that a failed start does not leak them; the child
  // writes through its own.
  ASSERT_TRUE(pid) << pid.error().message;
  int status = 0;
  // Unlike start_reaped, start_child leaves the reaping to the caller, so the exit status is still
  // there to collect.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
  EXPECT_EQ(testsupport::slurp(out), dir.path().string() + "\n");
  // ps prints the group of the shell, which must equal the id that start_child returned.
  EXPECT_EQ(testsupport::slurp(err), "job\n" + std::to_string(*pid) + "\n");

  auto missing = start_child({.program = "/nonexistent/tolvekos-no-such-program"}, -1, -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace core
