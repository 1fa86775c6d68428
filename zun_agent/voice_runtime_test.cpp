/*
 * Tests the voice repair and the health report in an isolated home. VoiceRuntimeTest replaces the
 * tools with fakes that log their calls and serves the models over local HTTPS to the real curl;
 * VoiceStatusTest needs only a folder with a fake interpreter; RealRepairTest goes back to the
 * real Python, venv and pip. The install state, failure record and worker slot belong to the whole
 * process, so the fixtures reset them before and after each test. A table of failure cases at the
 * end drives one shared test body.
 */
#include "zun_agent/voice_runtime.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/kokoro_double.h"
#include "tests/support/program.h"
#include "tests/support/test_ca.h"
#include "dispatch/router.h"
#include "shell/testing/test_backend.h"
#include "voice/kokoro.h"
#include "zun_agent/commands.h"
#include "zun_agent/ollama.h"
#include "zun_core/folders.h"
#include "zun_core/voice_state.h"

namespace zun_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testsupport::FakeTool;
using testsupport::slurp;
using testsupport::spill;
using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;

// The tails of run()'s two messages; a test puts the step's label in front.
constexpr const char* kFailed = " failed. Check your network connection and available disk space, then try repair again.";
constexpr const char* kCouldNotStart = " could not start. Install uv (brew install uv) and try repair again.";
// Written out again because the repair's own list is private to its source file; a changed pin
// must be changed here too.
const Argv kPackages = {"kokoro-onnx==0.4.9", "soundfile==0.13.1"};

// Only the available column varies, in KiB: 9437184 / 1024 / 1024 = 9.0 GB.
std::string df_kib(const std::string& available) {
  return "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/vda 490617784 301234567 " + available +
         " 62% /home\n";
}

// Polls every 5 ms and tries once more after the limit, so a thread that wakes late does not fail
// a condition that has since come true.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (pred()) return true;
  return pred();
}

// A loopback port nothing listens on.
int closed_port() {
  // The port left at zero lets the system choose a free one; getsockname() then tells which. As
  // listen() is never called, connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket holds the number in network byte order, while a URL needs the host's.
  return ntohs(addr.sin_port);
}

// A variable set for one test only.
class ScopedVar {
 public:
  // Copies the old value before the change, since setenv() may invalidate what getenv() returned.
  // The name is kept as a bare pointer and must outlive the object; the tests pass literals.
  ScopedVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, which differs from setting it to an empty
  // string.
  ~ScopedVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  // A copy would restore the variable a second time, at the wrong moment.
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Copies the state under its lock and builds the JSON afterwards; a missing error becomes null, as
// in the real report.
Json install_json() {
  const auto state = *zun_core::install_state().lock_ignoring_poison();
  return {{"busy", state.busy}, {"phase", state.phase}, {"error", state.error ? Json(*state.error) : Json()}};
}

// Clears what one test would otherwise hand to the next in the same process, a worker still in its
// slot included.
void reset_records() {
  *zun_core::install_state().lock_ignoring_poison() = {};
  zun_core::voice_failure().lock_ignoring_poison()->reset();
  voice::kokoro_worker().lock_ignoring_poison()->reset();
}

// Fakes for every tool of the repair: df, uv at the home candidate, the system python (its venv
// creation links venv/bin/python to the fake venv interpreter), and an HTTPS server for the
// model files, fetched by the real curl.
class VoiceRuntimeTest : public testsupport::IsolatedTest {
 public:
  void SetUp() override {
    reset_records();
    fs::current_path(env.root());  // the worker double keeps its counts in its working folder
    // The smallest amount that the repair accepts, so the passing tests also cover the edge of the
    // space check.
    df.prints(df_kib("9437184"));  // 9.0 GB
    settings.df_tool = df.path().string();
    // With no listed candidates, find_uv() falls through to the home folder, where the fake uv
    // lies. Removing that file is how a test chooses the system Python.
    settings.uv_programs = {};
    settings.system_python = python.path().string();
    settings.voice_model_base = server.url("/models/");
    plain.raw().Get("/models/(.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    // All three record uv's variables, so a test can show that uv gets them and the Python it
    // installs does not.
    for (FakeTool* tool : {&python, &venv_python, &uv})
      tool->records_env({"UV_PYTHON_INSTALL_DIR", "UV_PYTHON_BIN_DIR"});
    // In "-m venv --symlinks <folder>" the fourth argument is the environment's folder. A "-c"
    // version check fails the first test and builds nothing.
    python.runs_shell("[ \"$1\" = -m ] && mkdir -p \"$4/bin\" && ln -s '" + venv_python.path().string() +
                      "' \"$4/bin/python\"");
    serve("kokoro-v1.0.onnx", "fine\n");
    serve("voices-v1.0.bin", "voices");
    // Looks the answer up at request time, so a case may still change it with serve() after the
    // set-up.
    server.raw().Get("/models/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's thread while the test thread may be in serve().
      std::lock_guard lock(models_mutex);
      const auto& [status, body] = models[req.matches[1]];
      res.status = status;
      // For a redirect status the stored body is the address to go to: 302 / 100 = 3.
      if (status / 100 == 3)
        res.set_header("Location", body);
      else
        res.set_content(body, "application/octet-stream");
    });
  }
  void TearDown() override { reset_records(); }

  void serve(const std::string& name, std::string body, int status = 200) {
    std::lock_guard lock(models_mutex);
    models[name] = {status, std::move(body)};
  }
  // uv installs a copy of the fake python inside runtime and names it; `found` overrides the name.
  void with_uv(std::optional<fs::path> found = std::nullopt) {
    // A copy and not a link: the repair resolves links, and one to the fake outside would be
    // refused as lying outside runtime.
    const fs::path inside = folder / "runtime/cpython-3.12.12/bin/python3.12";
    // Printed on every call, but the repair reads the output of "python find" alone.
    uv.prints((found.value_or(inside)).string() + "\n");
    // The first argument is --no-config, so the subcommand is in the second and third.
    uv.runs_shell("[ \"$2 $3\" = 'python install' ] && mkdir -p '" + inside.parent_path().string() + "' && cp '" +
                  python.path().string() + "' '" + inside.string() + "'");
  }
  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(request.path);
    return paths;
  }
  std::string log_text() const {
    return slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log");
  }

  // Members are built in the order written, after the base class. The certificate authority must
  // therefore come before the server and the variable that use it.
  fs::path folder = zun_core::voice_dir();
  FakeTool df{env.bin(), "df"};
  FakeTool python{env.bin(), "python3"};
  // Kept apart from the system's fake, so calls made through venv/bin/python are counted on their
  // own.
  FakeTool venv_python{env.root() / "venv-python", "python"};
  // The comma expression first makes the folder, then passes its path on.
  FakeTool uv{(fs::create_directories(env.home() / ".local/bin"), env.home() / ".local/bin"), "uv"};
  testsupport::TestCa ca{env.root() / "ca"};
  testsupport::HttpServer server{ca};
  testsupport::HttpServer plain;  // would serve anything asked of it
  // Makes the real curl accept the test server's certificate; curl inherits it because the
  // download changes no environment variables.
  ScopedVar ca_bundle{"CURL_CA_BUNDLE", ca.ca_cert_path().string()};
  Settings settings;
  fs::path root = env.root();
  std::mutex models_mutex;
  std::map<std::string, std::pair<int, std::string>> models;
};

// cat ends at once only because standard input is empty. The other three lines separate a non-zero
// exit and a death by signal, which both count as failed, from a program that could not start.
TEST_F(VoiceRuntimeTest, RunReportsByLabel) {
  EXPECT_EQ(run({.program = "/bin/sh", .args = {"-c", "cat; echo out; echo err >&2"}}, "Step"), "out\n")
      << "empty input, standard error dropped";
  EXPECT_EQ(run({.program = "/bin/sh", .args = {"-c", "exit 3"}}, "Step").error(), std::string("Step") + kFailed);
  EXPECT_EQ(run({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}, "Step").error(), std::string("Step") + kFailed);
  EXPECT_EQ(run({.program = (env.root() / "none").string()}, "Step").error(), std::string("Step") + kCouldNotStart);
}

// The first list puts a missing path and a folder ahead of a link to the real file. The answer is
// the link's own path, not its target.
TEST_F(VoiceRuntimeTest, FindsTheFirstUvThatIsARegularFile) {
  const fs::path dir = env.root() / "uv-dir", link = env.root() / "uv-link", missing = env.root() / "missing";
  fs::create_directories(dir);
  fs::create_symlink(uv.path(), link);
  settings.uv_programs = {missing.string(), dir.string(), link.string()};
  EXPECT_EQ(find_uv(settings), link) << "links followed, folders skipped";
  settings.uv_programs = {missing.string()};
  EXPECT_EQ(find_uv(settings), uv.path()) << "then the home folder's";
  fs::remove(uv.path());
  EXPECT_EQ(find_uv(settings), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(find_uv(settings), std::nullopt);
}

// Starts from a folder with one model, an old environment and a recorded failure, to show in one
// run what a repair keeps, replaces and clears.
TEST_F(VoiceRuntimeTest, ARepairWithUv) {
  with_uv();
  fs::create_directories(folder);
  spill(folder / "kokoro-v1.0.onnx", "old model");  // kept: not fetched again
  // A leftover that would survive if the new environment were built over the old one.
  fs::create_directories(folder / "venv/lib");
  spill(folder / "venv/lib/stale", "x");
  zun_core::set_failure("synthesis-failed");

  const auto answer = install_voice(settings);
  ASSERT_TRUE(answer) << answer.error();
  // Comparing the text fixes the order of the keys and the form 9.0 as well as the values.
  EXPECT_EQ(core::dump_compact(*answer), R"({"installed":true,"diskFree":9.0})");
  EXPECT_EQ(install_json(), (Json{{"busy", false}, {"phase", "Local voice ready."}, {"error", nullptr}}));
  EXPECT_EQ(zun_core::failure_text(), std::nullopt);

  const std::string runtime = (folder / "runtime").string(), bin = (folder / "runtime-bin").string();
  const std::string venv = (folder / "venv").string();
  const auto uv_calls = uv.calls();
  // Download, lookup and package installation, in that order.
  ASSERT_EQ(uv_calls.size(), 3u);
  EXPECT_EQ(uv_calls[0].argv, (Argv{"--no-config", "python", "install", "--no-bin", "3.12.12"}));
  EXPECT_EQ(uv_calls[1].argv, (Argv{"--no-config", "python", "find", "--managed-python", "--no-python-downloads",
                                    "3.12.12"}));
  Argv pip = {"--no-config", "pip", "install", "--python", venv + "/bin/python"};
  pip.insert(pip.end(), kPackages.begin(), kPackages.end());
  EXPECT_EQ(uv_calls[2].argv, pip);
  for (const auto& call : uv_calls) {
    EXPECT_EQ(call.env.at("UV_PYTHON_INSTALL_DIR"), runtime);
    EXPECT_EQ(call.env.at("UV_PYTHON_BIN_DIR"), bin);
  }
  const auto python_calls = python.calls();
  ASSERT_EQ(python_calls.size(), 1u) << "the runtime's copy, not a check of the system's";
  EXPECT_EQ(python_calls[0].argv, (Argv{"-m", "venv", "--symlinks", venv}));
  EXPECT_EQ(python_calls[0].env.at("UV_PYTHON_INSTALL_DIR"), std::nullopt) << "uv's variables are uv's alone";
  const auto venv_calls = venv_python.calls();
  // Only the final check: with uv, the packages are not installed through the environment's own
  // Python.
  ASSERT_EQ(venv_calls.size(), 1u);
  EXPECT_EQ(venv_calls[0].argv, (Argv{(folder / "kokoro_worker.py").string(), "--check"}));

  EXPECT_FALSE(fs::exists(folder / "venv/lib/stale")) << "the environment is rebuilt";
  EXPECT_EQ(slurp(folder / "kokoro-v1.0.onnx"), "old model");
  EXPECT_EQ(slurp(folder / "voices-v1.0.bin"), "voices");
  EXPECT_FALSE(fs::exists(folder / "voices-v1.0.bin.partial"));
  // The other model was there and not empty, so one request is all the server may see.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/models/voices-v1.0.bin"}));
  EXPECT_EQ(slurp(folder / "kokoro_worker.py"), voice::kokoro_worker_script());
  EXPECT_NE(log_text().find("[zun] voice repair start\n"), std::string::npos);
  EXPECT_NE(log_text().find("[zun] voice repair done voice=kokoro runtime=vendored\n"), std::string::npos);
}

// Without uv the system Python is checked and then builds the environment, whose own pip installs
// the packages. Both models are missing, so both are fetched in the repair's order.
TEST_F(VoiceRuntimeTest, ARepairWithTheSystemPython) {
  fs::remove(uv.path());
  // Given in capitals, so the repair succeeds only if the comparison ignores case. The other model
  // has no entry and is taken without a digest check.
  settings.voice_model_sha256 = {{"voices-v1.0.bin", "DB9CF15A9A701D0583DF98351F97D69C586E1E6F9C8E5C8DAF915C6BFB09E762"}};
  ASSERT_TRUE(install_voice(settings));
  const auto python_calls = python.calls();
  ASSERT_EQ(python_calls.size(), 2u);
  EXPECT_EQ(python_calls[0].argv, (Argv{"-c", "import sys; assert sys.version_info >= (3,10)"}));
  EXPECT_EQ(python_calls[1].argv, (Argv{"-m", "venv", "--symlinks", (folder / "venv").string()}));
  const auto venv_calls = venv_python.calls();
  // Package installation first, then the worker's check.
  ASSERT_EQ(venv_calls.size(), 2u);
  Argv pip = {"-m", "pip", "install"};
  pip.insert(pip.end(), kPackages.begin(), kPackages.end());
  EXPECT_EQ(venv_calls[0].argv, pip);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/models/kokoro-v1.0.onnx", "/models/voices-v1.0.bin"}));
  EXPECT_EQ(slurp(folder / "kokoro-v1.0.onnx"), "fine\n");
}

// The health report over a folder whose interpreter is a fake: the import check's outcome is
// its exit code.
class VoiceStatusTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override { reset_records(); }
  void TearDown() override { reset_records(); }
  // Writes just enough for the folder to show no problem: two non-empty models and an interpreter.
  // Returns the fake so the caller can set its exit code at once.
  FakeTool& complete_folder() {
    fs::create_directories(folder);
    spill(folder / "kokoro-v1.0.onnx", "model");
    spill(folder / "voices-v1.0.bin", "voices");
    return interpreter.emplace(folder / "venv/bin", "python");
  }
  // Goes through text and back to turn the ordered JSON into the plain kind that the expectations
  // use.
  Json status() const { return core::parse_strict(core::dump_compact(voice_status(settings))).value(); }

  fs::path folder = zun_core::voice_dir();
  std::optional<FakeTool> interpreter;
  Settings settings;
};

// With no voice folder at all, the problem comes from the folder check, no import check is
// started, and the system voice is the engine. The text comparison also fixes the key order.
TEST_F(VoiceStatusTest, AFreshHome) {
  const std::string text = core::dump_compact(voice_status(settings));
  EXPECT_EQ(text,
            R"({"apple":{"naturalDownloaded":false,"styles":{},"unavailable":true},"engine":"apple",)"
            R"("install":{"busy":false,"phase":"","error":null},"problem":"python-missing",)"
            R"("settings":{"kokoroVoice":"af_heart","model":"","speed":1.0,"tts":"auto"}})");
}

TEST_F(VoiceStatusTest, TheImportCheckAndTheFailureRecord) {
  // One report: the import check's exit code and the failure on record before it, then the
  // problem, record and engine expected after it.
  struct Case {
    int exit;
    std::optional<std::string> record_before;
    Json problem;
    std::optional<std::string> record_after;
    const char* engine;
  };
  // A passing check clears a broken runtime but keeps a failed synthesis; a failing check
  // overwrites whatever was on record. The engine is kokoro only in the rows that end with no
  // failure.
  const std::vector<Case> cases = {
      {0, std::nullopt, nullptr, std::nullopt, "kokoro"},
      {0, "runtime-or-packages-broken", nullptr, std::nullopt, "kokoro"},
      {0, "synthesis-failed", "synthesis-failed", "synthesis-failed", "apple"},
      {1, std::nullopt, "runtime-or-packages-broken", "runtime-or-packages-broken", "apple"},
      {1, "synthesis-failed", "runtime-or-packages-broken", "runtime-or-packages-broken", "apple"},
  };
  complete_folder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    SCOPED_TRACE(c.record_before.value_or("no record"));
    interpreter->exits(c.exit);
    *zun_core::voice_failure().lock_ignoring_poison() = c.record_before;
    const Json report = status();
    EXPECT_EQ(report["problem"], c.problem);
    EXPECT_EQ(report["engine"], c.engine);
    EXPECT_EQ(zun_core::failure_text(), c.record_after);
  }
  // Guards the back() below, and shows that the cases did reach the interpreter.
  ASSERT_FALSE(interpreter->calls().empty());
  EXPECT_EQ(interpreter->calls().back().argv,
            (Argv{"-c", "import sys; assert sys.version_info >= (3,10); import kokoro_onnx, soundfile"}));
}

// The interpreter would fail if asked, so a null problem while busy shows that the check was
// skipped. The missing model and the dangling link then outrank the recorded failure without
// changing it.
TEST_F(VoiceStatusTest, NoImportCheckWithAProblemOrDuringARepair) {
  complete_folder().exits(1);
  zun_core::install_state().lock_ignoring_poison()->busy = true;
  EXPECT_EQ(status()["problem"], nullptr);
  EXPECT_EQ(status()["install"]["busy"], true);
  zun_core::install_state().lock_ignoring_poison()->busy = false;

  zun_core::set_failure("synthesis-failed");
  fs::remove(folder / "voices-v1.0.bin");
  EXPECT_EQ(status()["problem"], "models-missing");
  fs::remove(folder / "venv/bin/python");
  // A link to nothing must be told apart from a missing interpreter, which has a code of its own.
  fs::create_symlink(folder / "gone", folder / "venv/bin/python");
  EXPECT_EQ(status()["problem"], "dangling-venv");
  // Covers all three reports above: busy, models missing and dangling link.
  EXPECT_TRUE(interpreter->calls().empty());
  EXPECT_EQ(zun_core::failure_text(), "synthesis-failed");
}

// A repair held at its environment creation: the room for a second repair, a health check and
// a synthesis waiting for the worker.
TEST_F(VoiceRuntimeTest, WhileARepairRuns) {
  testsupport::install_kokoro_double(folder, TOLVEKOS_KOKORO_WORKER_DOUBLE);
  const voice::Settings voice_settings;
  // Starts a worker before the repair, so the repair has one to end; the start count checked at
  // the end relies on it.
  ASSERT_TRUE(voice::kokoro_synth(voice_settings, "Before.", "af_heart", 1.0));
  zun_core::set_failure("synthesis-failed");

  fs::remove(uv.path());
  const fs::path go = env.root() / "go", waiting = env.root() / "waiting";
  // The fake answers the version check at once. For the environment it creates the "waiting" file,
  // then loops until "go" appears, which holds the repair at a known step without relying on
  // timing.
  python.runs_shell("[ \"$1\" = -m ] || exit 0; touch '" + waiting.string() + "'; while [ ! -e '" + go.string() +
                    "' ]; do sleep 0.02; done; mkdir -p \"$4/bin\"; ln -s '" TOLVEKOS_KOKORO_WORKER_DOUBLE
                    "' \"$4/bin/python\"");
  auto repair = std::async(std::launch::async, [&] { return install_voice(settings); });
  // Once this file exists, the busy flag is set, the worker lock is held and the old environment
  // is gone.
  ASSERT_TRUE(within(20s, [&] { return fs::exists(waiting); }));

  const Json running = {{"busy", true}, {"phase", "Preparing a durable local Python runtime\u2026"}, {"error", nullptr}};
  // Refused at the busy flag, before anything is written; the next line checks that the first
  // repair's state is unchanged.
  EXPECT_EQ(install_voice(settings).error(), kRepairRunning);
  EXPECT_EQ(install_json(), running);
  const Json report = core::parse_strict(core::dump_compact(voice_status(settings))).value();
  EXPECT_EQ(report["install"], running);
  // The old environment has been removed and the new one is not built yet, so the folder check
  // speaks first.
  EXPECT_EQ(report["problem"], "python-missing");
  EXPECT_EQ(report["engine"], "apple");
  // The report made during the repair left the record alone; it is cleared only when the repair
  // succeeds.
  EXPECT_EQ(zun_core::failure_text(), "synthesis-failed");

  // Runs on its own thread because it blocks on the worker lock until the repair lets go.
  auto synthesis = std::async(std::launch::async, [&] { return voice::kokoro_synth(voice_settings, "After.", "af_heart", 1.0); });
  EXPECT_EQ(synthesis.wait_for(200ms), std::future_status::timeout) << "the repair holds the worker";
  // Lets the fake finish the environment, and with it the repair and then the waiting synthesis.
  spill(go, "");
  const auto answer = repair.get();
  ASSERT_TRUE(answer) << answer.error();
  const auto after = synthesis.get();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(slurp(folder / "starts.count"), "2") << "a new worker after the repair";
  EXPECT_NE(slurp(folder / "requests.log").find("1:{\"id\":1"), std::string::npos) << slurp(folder / "requests.log");
  EXPECT_EQ(zun_core::failure_text(), std::nullopt);
}

// Poisoning lasts for the life of the process, so it is done in a child that exits and the other
// tests keep a usable lock.
TEST_F(VoiceRuntimeTest, APoisonedWorkerLockRefusesTheRepair) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs the repair on the pool's threads
  // The child exits with 0 only if the call and the install state both give the busy-worker error,
  // the phase says the repair failed, and Python was never started.
  EXPECT_EXIT(
      {
        (void)voice::kokoro_worker().with_lock([](auto&) -> int { throw std::runtime_error("a failed holder"); });
        const auto answer = install_voice(settings);
        std::exit(!answer && answer.error() == kWorkerBusy && install_json()["error"] == kWorkerBusy &&
                          install_json()["phase"] == "Repair failed" && python.calls().empty()
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Builds the two pinned packages as wheels from the stand-in modules (espeakng_loader rides
// with kokoro-onnx), so Debian's pip installs them without a network.
constexpr const char* kWheelBuilder = R"PY(
import base64, hashlib, os, sys, zipfile
stand_ins, out = sys.argv[1], sys.argv[2]
def wheel(name, version, modules):
    dist = "%s-%s.dist-info" % (name, version)
    files = {m + ".py": open(os.path.join(stand_ins, m + ".py"), "rb").read() for m in modules}
    files[dist + "/METADATA"] = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)).encode()
    files[dist + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = ""
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record += "%s,sha256=%s,%d\n" % (path, digest, len(data))
    files[dist + "/RECORD"] = (record + dist + "/RECORD,,\n").encode()
    with zipfile.ZipFile(os.path.join(out, "%s-%s-py3-none-any.whl" % (name, version)), "w") as z:
        for path, data in files.items():
            z.writestr(path, data)
wheel("kokoro_onnx", "0.4.9", ["kokoro_onnx", "espeakng_loader"])
wheel("soundfile", "0.13.1", ["soundfile"])
)PY";

// Debian's python3, venv and pip for real, and curl against the HTTPS double.
class RealRepairTest : public VoiceRuntimeTest {
 public:
  void SetUp() override {
    // Must come first: it fills in the settings and fakes that the next two lines then change.
    VoiceRuntimeTest::SetUp();
    // Without uv the repair takes the system Python path, which here is the real interpreter.
    fs::remove(uv.path());
    settings.system_python = "/usr/bin/python3";
  }
};

TEST_F(RealRepairTest, AGreenRepairThenTheKokoroVoice) {
  const fs::path wheels = env.root() / "wheels";
  fs::create_directories(wheels);
  auto built = core::run_process(
      {.program = "/usr/bin/python3", .args = {"-c", kWheelBuilder, TOLVEKOS_KOKORO_STAND_INS, wheels.string()}});
  // Shows the builder's own error text, since a missing wheel would otherwise surface only as a
  // failed package installation.
  ASSERT_TRUE(built && built->success()) << (built ? built->err : built.error());
  // pip reads its options from these variables: no index, and the wheel folder as its only source.
  // They reach it because the repair leaves the environment unchanged when uv is absent.
  ScopedVar no_index("PIP_NO_INDEX", "1"), links("PIP_FIND_LINKS", wheels.string());
  ScopedVar quiet("PIP_DISABLE_PIP_VERSION_CHECK", "1"), record("STANDIN_RECORD", (env.root() / "record").string());

  const auto answer = install_voice(settings);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["installed"], true);
  EXPECT_EQ(install_json(), (Json{{"busy", false}, {"phase", "Local voice ready."}, {"error", nullptr}}));
  EXPECT_EQ(zun_core::failure_text(), std::nullopt);
  EXPECT_NE(slurp(env.root() / "record").find("create 'Ready.' af_heart"), std::string::npos)
      << "the check rendered a phrase";

  // No fake stands behind this report: the import check runs in the environment just built.
  const Json report = core::parse_strict(core::dump_compact(voice_status(settings))).value();
  EXPECT_EQ(report["problem"], nullptr);
  EXPECT_EQ(report["engine"], "kokoro");
  // A voice other than the one the check used, so the result cannot be left over from the repair.
  const auto synthesis = voice::kokoro_synth(voice::Settings{}, "Hello.", "af_bella", 1.0);
  ASSERT_TRUE(synthesis) << synthesis.error();
  EXPECT_EQ(slurp(synthesis->wav), "RIFF12000@24000");
  fs::remove(synthesis->wav);
}

// Through the command rows, with this fixture's df (9.0 GB free): the repair gets as far as the
// packages, and the failure is what the next status shows.
TEST_F(RealRepairTest, WithoutANetworkThePackagesFail) {
  // A refused connection fails at once, where an unreachable address could wait for a timeout.
  ScopedVar index("PIP_INDEX_URL", "http://127.0.0.1:" + std::to_string(closed_port()) + "/simple");
  // Without this pip would try the dead address again several times before giving up.
  ScopedVar retries("PIP_RETRIES", "0"), quiet("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  const dispatch::Router router(commands(std::make_shared<const Settings>(settings)));
  shelltest::TestApp app([&](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); });
  // A long limit, because a real virtual environment is built before the packages fail.
  const auto install = app.call("zun_install_voice", Json::object(), "main", {}, 120s);
  ASSERT_TRUE(install.answered);
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.value, std::string("Voice package installation") + kFailed);
  EXPECT_TRUE(fs::exists(folder / "venv/bin/python")) << "the environment was built";
  // The status must repeat the text that the install command answered with, so the failure
  // outlives the call that caused it.
  const auto status = app.call("zun_voice_status");
  EXPECT_EQ(status.value["install"],
            (core::OrderedJson{{"busy", false}, {"phase", "Repair failed"}, {"error", install.value}}));
  EXPECT_NE(log_text().find("[zun] voice repair start"), std::string::npos);
}

// The program's own voice status on a fresh account; the repair itself is measured against the
// machine's real disk there, so its failures are tested above on the df double.
TEST_F(RealRepairTest, ThroughTheProgram) {
  // The program alone, without the speech sidecar the build puts beside it.
  testsupport::Program program(env, {.program = testsupport::program_copy(env.root() / "app").string()});
  // The program is a process of its own, so its install state starts empty whatever this process
  // has done.
  Json reply = program.call("zun_voice_status");
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["value"]["problem"], "python-missing");
  EXPECT_EQ(reply["value"]["engine"], "apple");
  EXPECT_EQ(reply["value"]["apple"], (Json{{"styles", Json::object()}, {"naturalDownloaded", false}, {"unavailable", true}}));
  EXPECT_EQ(reply["value"]["install"], (Json{{"busy", false}, {"phase", ""}, {"error", nullptr}}));
  EXPECT_EQ(program.finish().code, 0);
}

// Each failure: its text, "Repair failed", and what the folder holds afterwards.
struct FailureCase {
  const char* name;
  std::function<void(VoiceRuntimeTest&)> arrange;
  std::string error;
  std::function<void(VoiceRuntimeTest&)> check = [](VoiceRuntimeTest&) {};
};

// Makes the test framework print the case's name in place of the object's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailedRepair : public VoiceRuntimeTest, public ::testing::WithParamInterface<FailureCase> {};

// The failure is recorded before the repair, so its presence afterwards shows that only a
// successful repair clears it. The error must be the same in the answer and in the install state.
TEST_P(FailedRepair, SaysWhyAndKeepsWhatItGot) {
  GetParam().arrange(*this);
  zun_core::set_failure("synthesis-failed");
  const auto answer = install_voice(settings);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), GetParam().error);
  EXPECT_EQ(install_json(), (Json{{"busy", false}, {"phase", "Repair failed"}, {"error", GetParam().error}}));
  EXPECT_EQ(zun_core::failure_text(), "synthesis-failed") << "kept after a failed repair";
  GetParam().check(*this);
}

const std::string kOutside = "The local Python runtime is outside the voice folder. Repair stopped.";
const std::string kOldPython = "The system Python is too old or unavailable. Install uv (brew install uv), then repair again.";
using T = VoiceRuntimeTest;

INSTANTIATE_TEST_SUITE_P(
    , FailedRepair,
    ::testing::Values(
        FailureCase{"LowSpace", [](T& t) { t.df.prints(df_kib("9332326")); }, kNeedSpace,  // 8.9 GB
                    [](T& t) { EXPECT_TRUE(t.python.calls().empty() && t.uv.calls().empty()); }},
        FailureCase{"SpaceUnmeasurable", [](T& t) { t.df.prints("").exits(1); }, kNeedSpace},
        FailureCase{"NoVoiceFolder",
                    [](T& t) {
                      // Makes the folder two levels up, then puts a plain file where the voice
                      // folder's parent belongs, so no folder can be created beneath it.
                      fs::create_directories(t.folder.parent_path().parent_path());
                      spill(t.folder.parent_path(), "a file");
                    },
                    "Could not create the local voice folder"},
        FailureCase{"UvNotExecutable",
                    [](T& t) {
                      t.with_uv();
                      // find_uv() asks only for a regular file, so uv is still chosen and the
                      // failure comes when it is started.
                      fs::permissions(t.uv.path(), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                      fs::perm_options::remove);
                    },
                    std::string("Local Python download") + kCouldNotStart},
        FailureCase{"UvDownloadFails", [](T& t) { t.with_uv(); t.uv.exits(1); }, std::string("Local Python download") + kFailed},
        FailureCase{"RuntimeOutside", [](T& t) { t.with_uv(t.python.path()); }, kOutside},
        FailureCase{"RuntimeBesideRuntime",
                    [](T& t) {
                      // "runtime2" begins with "runtime", so this case fails if paths are ever
                      // compared as plain strings.
                      t.with_uv(t.folder / "runtime2/python");
                      fs::create_directories(t.folder / "runtime2");
                      // The file has to exist; otherwise resolving the path would fail and the
                      // comparison would not be tested.
                      fs::copy_file(t.python.path(), t.folder / "runtime2/python");
                    },
                    kOutside},
        FailureCase{"RuntimeLinksOut",
                    [](T& t) {
                      t.with_uv(t.folder / "runtime/python");
                      fs::create_directories(t.folder / "runtime");
                      // By name the interpreter lies inside runtime; only its resolved target
                      // shows that it does not.
                      fs::create_symlink(t.python.path(), t.folder / "runtime/python");
                    },
                    kOutside},
        FailureCase{"SystemPythonTooOld", [](T& t) { fs::remove(t.uv.path()); t.python.exits(1); }, kOldPython,
                    [](T& t) { EXPECT_EQ(t.python.calls().size(), 1u); }},
        FailureCase{"NoSystemPython",
                    [](T& t) {
                      fs::remove(t.uv.path());
                      // A Python that cannot be started gets the same advice as one that is too
                      // old, not run()'s own text.
                      t.settings.system_python = (t.root / "none").string();
                    },
                    kOldPython},
        FailureCase{"PipFails", [](T& t) { fs::remove(t.uv.path()); t.venv_python.exits(1); },
                    std::string("Voice package installation") + kFailed,
                    [](T& t) { EXPECT_TRUE(fs::is_symlink(t.folder / "venv/bin/python")) << "the new environment stays"; }},
        FailureCase{"DownloadAnswers404",
                    [](T& t) {
                      t.with_uv();
                      fs::create_directories(t.folder);
                      // An empty model counts as missing, so the repair tries to fetch it; staying
                      // empty afterwards shows that the failed download did not touch it.
                      spill(t.folder / "kokoro-v1.0.onnx", "");
                      t.serve("kokoro-v1.0.onnx", "gone", 404);
                    },
                    std::string("Voice model download") + kFailed,
                    [](T& t) {
                      EXPECT_EQ(slurp(t.folder / "kokoro-v1.0.onnx"), "") << "the final file untouched";
                      // The worker script is written after the models, so a failed download ends
                      // the repair before that step.
                      EXPECT_FALSE(fs::exists(t.folder / "kokoro_worker.py"));
                    }},
        FailureCase{"DigestDiffers",
                    [](T& t) {
                      t.with_uv();
                      fs::create_directories(t.folder);
                      spill(t.folder / "kokoro-v1.0.onnx", "");
                      // Has the length of a real digest but does not match the served body, so the
                      // download itself succeeds and only the comparison fails.
                      t.settings.voice_model_sha256 = {{"kokoro-v1.0.onnx", std::string(64, '0')}};
                    },
                    std::string("Voice model download") + kFailed,
                    [](T& t) {
                      // The digest is checked before the rename, which is why the refused body
                      // never gets the final name.
                      EXPECT_EQ(slurp(t.folder / "kokoro-v1.0.onnx.partial"), "fine\n") << "the partial file is left";
                      EXPECT_EQ(slurp(t.folder / "kokoro-v1.0.onnx"), "");
                    }},
        FailureCase{"PlainHttpModelAddress",
                    [](T& t) {
                      t.with_uv();
                      // Turned away by its prefix before curl starts, so nothing needs to listen
                      // on that port.
                      t.settings.voice_model_base = "http://127.0.0.1:1/models/";
                    },
                    "Voice model download could not start: the model address must begin with https://."},
        FailureCase{"RedirectToPlainHttp",
                    [](T& t) {
                      t.with_uv();
                      // The first address is HTTPS and passes the prefix check; curl itself must
                      // refuse the step down. The plain server would answer, so its empty request
                      // list shows it was never asked.
                      t.serve("kokoro-v1.0.onnx", t.plain.url("/models/kokoro-v1.0.onnx"), 302);
                    },
                    std::string("Voice model download") + kFailed,
                    [](T& t) { EXPECT_TRUE(t.plain.requests().empty()) << "no plain HTTP after a redirect"; }},
        FailureCase{"ModelCannotBeRenamed", [](T& t) { t.with_uv(); fs::create_directories(t.folder / "kokoro-v1.0.onnx/inside"); },
                    "Could not save the voice model",
                    [](T& t) { EXPECT_EQ(slurp(t.folder / "kokoro-v1.0.onnx.partial"), "fine\n"); }},
        FailureCase{"WorkerScriptCannotBeWritten",
                    [](T& t) { t.with_uv(); fs::create_directories(t.folder / "kokoro_worker.py/inside"); },
                    "Could not save the local voice worker"},
        FailureCase{"CheckFails", [](T& t) { t.with_uv(); t.venv_python.exits(3); }, std::string("Local voice verification") + kFailed},
        FailureCase{"StillAProblem",
                    [](T& t) {
                      t.with_uv();
                      // The check deletes a model and still exits with 0, so only the folder check
                      // after it can notice.
                      t.venv_python.runs_shell("rm '" + (t.folder / "voices-v1.0.bin").string() + "'");
                    },
                    "Local voice verification failed: models-missing"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zun_agent
