/*
 * Runs real background jobs with a small shell script as the runner, and steers that script
 * through the prompt. A typical test starts a job, polls it from the offset of the last answer,
 * and compares what it gets with the files under sessions/.jobs. Where no process is needed, the
 * tests write the ".out" and ".exit" files by hand and poll without a pid, as the files then
 * decide alone. The signal sender is shared by the whole process, so a test that replaces it
 * depends on the fixture to put kill(2) back.
 */
#include "site_review/jobs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "site_review/review_fixture.h"
#include "tests/support/files.h"

// POSIX leaves this declaration to the program; posix_spawn below needs it to pass the environment
// on.
extern char** environ;

namespace site_review::review {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::spill;

// The runner stand-in: records its arguments, search path and folder, then does what the
// prompt (its last argument) names.
constexpr const char* kRunner = R"SH(#!/bin/sh
printf '%s\n' "$@" > args.txt
printf '%s\n' "$PATH" > path.txt
eval "prompt=\${$#}"
case "$prompt" in
  lines) printf 'one\ntwo\nthr'
         while [ ! -e go ]; do sleep 0.01; done
         printf 'ee\ntail'; echo oops >&2; exit 3 ;;
  long-err) yes 'é' | head -n 5000 | tr -d '\n' >&2 ;;
  hang) sleep 60 ;;
esac
)SH";

class Jobs : public ReviewEnv {
 protected:
  Jobs() {
    fs::create_directories(project);
    spill(env.bin() / "fake-runner", kRunner);
    fs::permissions(env.bin() / "fake-runner", fs::perms(0755));
    set_setting("reviewRunner", "fake-runner");  // a bare name, found on the jobs' search path
  }
  // A sender may hold references to a test's local variables, so it must not stay in the job table
  // after the test.
  ~Jobs() override { set_signal_sender(nullptr); }

  fs::path base(const std::string& id) const { return root() / "sessions/.jobs" / ("qv-" + id); }
  fs::path file(const std::string& id, const char* extension) const {
    fs::path f = base(id);
    // += extends the file name, "qv-j-1" to "qv-j-1.out", where /= would add a folder level.
    f += extension;
    return f;
  }

  core::OrderedJson poll(const std::string& id, std::uint64_t offset, std::optional<std::uint32_t> pid) {
    auto p = sr_job_poll(id, offset, pid);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : core::OrderedJson();
  }
  // Polls until `until` holds of the answer, with a generous limit.
  core::OrderedJson poll_until(const std::string& id, std::uint64_t offset, std::optional<std::uint32_t> pid,
                               const std::function<bool(const core::OrderedJson&)>& until) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    core::OrderedJson p;
    do {
      p = poll(id, offset, pid);
      if (until(p)) return p;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "poll never got there: " << core::dump_compact(p);
    return p;
  }

  const fs::path project = env.root() / "project";
};

TEST(JobNames, IdsArgumentsAndTheScript) {
  for (std::string id : {"", "a.b", "a/b", "a b", "é", "../x", "x\n"}) {
    auto base = job_base(id);
    ASSERT_FALSE(base) << id;
    EXPECT_EQ(base.error(), kBadJobId);
  }
  // The length covers the quotes too: without the pair around the last "$0", a path with spaces
  // would split, and the size would be 46.
  EXPECT_EQ(kJobScript.size(), 48u);
  const std::vector<std::string> plain = {"--model", "opus", "--dangerously-skip-permissions", "--output-format",
                                          "stream-json", "--verbose", "-p", "fix it"};
  EXPECT_EQ(runner_args(std::nullopt, "fix it"), plain);
  EXPECT_EQ(runner_args("", "fix it"), plain);
  auto resumed = plain;
  // Six fixed arguments come first, so index 6 lies between "--verbose" and "-p".
  resumed.insert(resumed.begin() + 6, {"--resume", "s-1"});
  EXPECT_EQ(runner_args("s-1", "fix it"), resumed);
}

TEST_F(Jobs, StartChecksInOrderAndTouchesNothingBeforeTheId) {
  ::unlink((workspace::dir() / "workspace-pack.json").c_str());
  // The id "a.b" is bad in all four calls but is reported only in the last, which proves the
  // order: folder, runner setting, runner found, id.
  EXPECT_EQ(sr_job_start("a.b", (env.root() / "gone").string(), {}, "p").error(),
            std::string(kNoProjectFolder) + (env.root() / "gone").string());
  EXPECT_EQ(sr_job_start("a.b", project.string(), {}, "p").error(), kNoRunner);
  set_setting("reviewRunner", "no-such-runner");
  EXPECT_EQ(sr_job_start("a.b", project.string(), {}, "p").error(), kRunnerMissing);
  // A runner with a slash in it is checked at that path and not looked up on the search path.
  set_setting("reviewRunner", (env.bin() / "fake-runner").string());
  EXPECT_EQ(sr_job_start("a.b", project.string(), {}, "p").error(), kBadJobId);
  EXPECT_FALSE(fs::exists(root() / "sessions"));
}

TEST_F(Jobs, LinesComeWholeAndTheExitStatusAtTheEnd) {
  auto pid = sr_job_start("j-1", project.string(), std::nullopt, "lines");
  ASSERT_TRUE(pid) << pid.error();

  auto first = poll_until("j-1", 0, *pid, [](const auto& p) { return !p["chunk"].template get<std::string>().empty(); });
  EXPECT_EQ(first["chunk"], "one\ntwo\n");
  // "one\n" and "two\n" are four bytes each. The "thr" after them is not counted until its line
  // ends.
  EXPECT_EQ(first["offset"], 8u);
  EXPECT_EQ(first["done"], false);
  EXPECT_EQ(first["code"], nullptr);
  EXPECT_EQ(first["stderr"], "");
  auto held = poll("j-1", 8, *pid);
  EXPECT_EQ(held["chunk"], "");  // the half line waits for its newline
  EXPECT_EQ(held["offset"], 8u);

  // The script loops until this file appears in its working folder, which is the project folder,
  // so the checks above cannot race with the rest of the output.
  spill(project / "go", "");
  std::string rest;
  std::uint64_t offset = 8;
  core::OrderedJson last;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    last = poll("j-1", offset, *pid);
    rest += last["chunk"].get<std::string>();
    offset = last["offset"].get<std::uint64_t>();
    if (last["done"] == true) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(last["done"], true);
  // Output written just before the end shows in the poll after it.
  rest += poll("j-1", offset, *pid)["chunk"].get<std::string>();
  EXPECT_EQ(rest, "three\n");  // "tail" never ends its line
  EXPECT_EQ(last["code"], 3);
  EXPECT_EQ(last["stderr"], "oops\n");
  EXPECT_EQ(slurp(file("j-1", ".exit")), "3\n");
  // The output is 18 bytes long, and an offset past its end comes back unchanged.
  EXPECT_EQ(poll("j-1", 1000, std::nullopt)["offset"], 1000u);

  std::vector<std::string> args;
  for (std::string line; const auto& c : slurp(project / "args.txt")) {
    if (c != '\n') {
      line += c;
      continue;
    }
    args.push_back(std::exchange(line, {}));
  }
  EXPECT_EQ(args, runner_args(std::nullopt, "lines"));
  EXPECT_EQ(slurp(project / "path.txt"), login_path() + "\n");

  EXPECT_EQ(sr_job_cleanup("j-1").value(), true);
  for (const char* extension : {".out", ".err", ".exit"}) EXPECT_FALSE(fs::exists(file("j-1", extension)));
  // With the exit file gone and no pid given, nothing says that the job ended, so done is false
  // again.
  auto cleaned = poll("j-1", 0, std::nullopt);
  EXPECT_EQ(cleaned["chunk"], "");
  EXPECT_EQ(cleaned["done"], false);
}

TEST_F(Jobs, ExitFilesThatAreNoNumberAndALongErrorTail) {
  // Called for the folder it makes; no job runs behind these exit files.
  ASSERT_TRUE(job_base("j-2"));
  struct Case {
    // Spaces around the number are trimmed and one sign is allowed, so "+-1" fails at its second
    // sign. 2147483648 is one more than a signed 32-bit number holds.
    std::string exit;
    std::optional<int> code;
  } cases[] = {{"x\n", std::nullopt}, {"+7\n", 7},           {" -2 \n", -2},
               {"", std::nullopt},    {"2147483648\n", std::nullopt}, {"+-1\n", std::nullopt}};
  for (const auto& c : cases) {
    spill(file("j-2", ".exit"), c.exit);
    auto p = poll("j-2", 0, std::nullopt);
    // That the exit file exists is enough for done, even when no code can be read from it.
    EXPECT_EQ(p["done"], true) << c.exit;
    EXPECT_EQ(p["code"], c.code ? core::OrderedJson(*c.code) : core::OrderedJson(nullptr)) << c.exit;
  }

  auto pid = sr_job_start("j-3", project.string(), "session-9", "long-err");
  ASSERT_TRUE(pid) << pid.error();
  auto done = poll_until("j-3", 0, *pid, [](const auto& p) { return p["done"].template get<bool>(); });
  std::string tail;
  // The script writes 5000 two-byte characters. The poll reads the last 8000 bytes, which is 4000
  // characters, and keeps 2000 of them.
  for (int i = 0; i < 2000; ++i) tail += "é";
  EXPECT_EQ(done["stderr"], tail);
  EXPECT_EQ(done["code"], 0);
  EXPECT_EQ(slurp(project / "args.txt").find("--resume\nsession-9\n-p\nlong-err\n") != std::string::npos, true);
}

// An ended job's output of several pages comes a page a poll; done waits for the last one.
TEST_F(Jobs, LongOutputComesInPages) {
  ASSERT_TRUE(job_base("j-6"));
  std::string out;
  while (out.size() < 2 * kMaxPollBytes + 1000) out += "{\"type\":\"text\",\"text\":\"caf\u00e9\"}\n";
  // The two-byte character starts on the last byte of a page that begins with this line. That
  // piece therefore stops one byte short, and the next poll starts with the whole character.
  const std::string long_line = std::string(kMaxPollBytes - 1, 'x') + "\u00e9" + std::string(1000, 'y') + "\n";
  out += long_line;  // a line longer than a page, a character across the page's end
  out += "{\"type\":\"result\"}\n" + std::string(10, 'z');
  spill(file("j-6", ".out"), out);
  // The job counts as ended from the first poll on, so only the pages still left can hold done
  // back.
  spill(file("j-6", ".exit"), "0\n");

  std::string got;
  std::uint64_t offset = 0;
  int polls = 0;
  for (core::OrderedJson p; p.is_null() || p["done"] == false; ++polls) {
    ASSERT_LT(polls, 10);
    p = poll("j-6", offset, std::nullopt);
    const auto& chunk = p["chunk"].get_ref<const std::string&>();
    EXPECT_LE(chunk.size(), kMaxPollBytes);
    EXPECT_EQ(chunk.find("\uFFFD"), std::string::npos) << "cut inside a character";
    got += chunk;
    // The text is valid UTF-8, so decoding changes no byte and the offset moves by exactly the
    // size of the chunk.
    EXPECT_EQ(p["offset"], offset + chunk.size());
    offset = p["offset"].get<std::uint64_t>();
    if (p["done"] == true) {
      EXPECT_EQ(p["code"], 0);
    }
  }
  EXPECT_EQ(got, out.substr(0, out.size() - 10));  // all but the unfinished last line
  EXPECT_GE(polls, 4);
}

TEST_F(Jobs, CancelEndsOnlyAGroupOfThisRun) {
  std::mutex mutex;
  std::vector<std::pair<pid_t, int>> sent;
  // Called while the job table's lock is held, so a sender must not call back into the job
  // functions: that mutex is not recursive.
  set_signal_sender([&](pid_t pid, int signo) {
    std::lock_guard lock(mutex);
    sent.emplace_back(pid, signo);
    return 0;
  });
  // A process of our own that no job started.
  pid_t stranger = -1;
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&stranger, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // 0 and the two values above INT_MAX fail the range check; 1 and the stranger pass it but are
  // not in the job table.
  for (std::uint32_t pid : {0u, 1u, static_cast<std::uint32_t>(stranger), static_cast<std::uint32_t>(INT_MAX) + 1,
                            UINT32_MAX})
    EXPECT_TRUE(sr_job_cancel(pid));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(::kill(stranger, 0), 0);
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);

  auto pid = sr_job_start("j-4", project.string(), std::nullopt, "hang");
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(sr_job_cancel(*pid));
  ASSERT_EQ(sent.size(), 1u);
  // A negative pid names the process group, so the signal is meant for the runner and its sleep as
  // well as the shell. The recorder sends nothing, and the job runs on.
  EXPECT_EQ(sent[0], (std::pair<pid_t, int>{-static_cast<pid_t>(*pid), SIGTERM}));

  set_signal_sender(nullptr);
  EXPECT_TRUE(sr_job_cancel(*pid));
  auto done = poll_until("j-4", 0, *pid, [](const auto& p) { return p["done"].template get<bool>(); });
  // SIGTERM ends the shell before it can write the exit file, so the end is known only from the
  // job table and there is no code.
  EXPECT_EQ(done["code"], nullptr);
  EXPECT_FALSE(fs::exists(file("j-4", ".exit")));
  EXPECT_EQ(poll("j-4", 0, std::nullopt)["done"], false);  // without the pid nothing tells the end
  // Once reaped the job is never signalled again, whoever gets its pid next.
  set_signal_sender([&](pid_t p, int s) {
    std::lock_guard lock(mutex);
    sent.emplace_back(p, s);
    return 0;
  });
  EXPECT_TRUE(sr_job_cancel(*pid));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Jobs, NoJobFileIsWrittenThroughALink) {
  ASSERT_TRUE(job_base("j-5"));
  spill(env.root() / "victim", "keep");
  // The job's shell writes its status to this name with a plain redirection, which follows links.
  // Starting the job unlinks the name first, which removes the link and leaves its target alone.
  fs::create_symlink(env.root() / "victim", file("j-5", ".exit.tmp"));
  // "plain" matches no case in the script, so the runner records its arguments and exits with 0.
  auto pid = sr_job_start("j-5", project.string(), std::nullopt, "plain");
  ASSERT_TRUE(pid) << pid.error();
  auto done = poll_until("j-5", 0, *pid, [](const auto& p) { return p["done"].template get<bool>(); });
  EXPECT_EQ(done["code"], 0);
  EXPECT_EQ(slurp(env.root() / "victim"), "keep");
}

}  // namespace
}  // namespace site_review::review
