// The worker script itself, run by Debian's python3 with stand-ins for the packages it
// imports (tests/support/kokoro_stand_ins), which cannot be installed here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "voice/kokoro.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

class KokoroScriptTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    testsupport::spill(folder / "kokoro_worker.py", kokoro_worker_script());
    model("fine");
    testsupport::spill(folder / "voices-v1.0.bin", "voices");
    fs::create_directories(espeak_data);
    testsupport::spill(espeak_data / "phontab", "data");
  }
  // The model file holds a mode word instead of a model. The modes used in these tests lead to
  // different ready lines and exit codes.
  void model(const char* mode) { testsupport::spill(folder / "kokoro-v1.0.onnx", std::string(mode) + "\n"); }

  // The environment is put together at each call, so a test can change espeak_data first and the
  // next worker will see it.
  core::ChildRequest worker(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"kokoro_worker.py"};
    args.insert(args.end(), extra.begin(), extra.end());
    return {.program = "/usr/bin/python3",
            .args = args,
            .env_changes = {{"PYTHONPATH", TOLVEKOS_KOKORO_STAND_INS},
                            {"PYTHONDONTWRITEBYTECODE", "1"},
                            {"STANDIN_ESPEAK_DATA", espeak_data.string()},
                            {"STANDIN_RECORD", (env.root() / "record").string()}},
            .cwd = folder,
            .pipe_stdin = true,
            .pipe_stdout = true};
  }
  // A failed read, a timeout and ended output all become null. A line that is not JSON becomes a
  // string holding that line, so a failed expectation prints what the worker really sent.
  static Json line_of(core::ChildProcess& child) {
    auto line = child.read_line(64 * 1024, 20s);
    if (!line || !*line) return nullptr;
    return core::parse_strict(**line).value_or(Json("not json: " + **line));
  }
  std::string record() const { return testsupport::slurp(env.root() / "record"); }

  // The base class is constructed before these members, so env already exists when its root is
  // used here.
  fs::path folder = env.root() / "voice";
  fs::path espeak_data = env.root() / "espeak-ng-data";
};

TEST_F(KokoroScriptTest, ReadyThenOneReplyPerRequest) {
  auto child = core::ChildProcess::start(worker());
  ASSERT_TRUE(child) << child.error();
  const Json ready = line_of(*child);
  EXPECT_EQ(ready["ready"], true) << ready;
  EXPECT_TRUE(ready["load_ms"].is_number_unsigned()) << ready;

  const fs::path out = env.root() / "one.wav";
  ASSERT_TRUE(child->write_line(kokoro_request(out, 1.5, "Hello.", "af_bella")));
  Json reply = line_of(*child);
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(reply["ms"].is_number_unsigned()) << reply;
  // The values agree with the file checked next: 12000 / 24000 = 0.5 seconds.
  EXPECT_EQ(reply["secs"], 0.5);
  EXPECT_EQ(testsupport::slurp(out), "RIFF12000@24000");
  EXPECT_NE(record().find("create 'Hello.' af_bella 1.5 en-us"), std::string::npos) << record();

  // An empty expected text means only that the error must be a string, since its wording is not
  // pinned. The last row carries a NaN speed, which goes out as null.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", ""},
      {R"({"out":"/tmp/x.wav"})", "'text'"},
      {kokoro_request(out, 1.0, "Hi", "Warm"), "unknown voice: Warm"},
      {kokoro_request(out, std::nan(""), "Hi", "af_heart"), ""},
  };
  // All rows go to the same worker, which shows that a bad request does not end it. A reply to the
  // blank line would be read in place of the request's own and shift the rows that follow.
  for (const auto& [request, error] : bad) {
    ASSERT_TRUE(child->write_line("   "));  // blank lines get no reply
    ASSERT_TRUE(child->write_line(request));
    reply = line_of(*child);
    // The id is null even for the rows whose request carried id 1.
    EXPECT_EQ(reply["id"], nullptr) << request;
    EXPECT_EQ(reply["ok"], false) << request;
    EXPECT_TRUE(reply["error"].is_string()) << request;
    if (!error.empty()) {
      EXPECT_EQ(reply["error"], error) << request;
    }
  }
  // Closing the input is how the worker is told to stop: its output then ends without another
  // line, and it exits with 0.
  child->close_stdin();
  EXPECT_EQ(line_of(*child), nullptr);
  EXPECT_EQ(child->wait().code, 0);
}

TEST_F(KokoroScriptTest, CheckModeAndLoadFailureExitCodes) {
  struct Case {
    const char* model;
    bool ready;
    int code;
  };
  // The exit code tells the outcomes of a check apart: 0 for a good one, 3 when no samples come
  // out, 1 when synthesis raises and 2 when loading fails. Only the last also reports ready false.
  for (const Case& c : {Case{"fine", true, 0}, Case{"no-samples", true, 3}, Case{"raise", true, 1},
                        Case{"fail-load", false, 2}}) {
    model(c.model);
    auto child = core::ChildProcess::start(worker({"--check"}));
    ASSERT_TRUE(child) << child.error();
    const Json ready = line_of(*child);
    EXPECT_EQ(ready["ready"], c.ready) << c.model << ": " << ready;
    if (!c.ready) {
      EXPECT_EQ(ready["error"], "the model could not be loaded");
    }
    EXPECT_EQ(child->wait().code, c.code) << c.model;
  }
}

TEST_F(KokoroScriptTest, ALongEspeakPathIsCopiedAndRemovedAtExit) {
  // The 150-character folder name makes the path long enough for the worker to use a copy under
  // /tmp.
  const fs::path deep = env.root() / std::string(150, 'd') / "espeak-ng-data";
  fs::create_directories(deep);
  testsupport::spill(deep / "phontab", "data");
  espeak_data = deep;
  auto child = core::ChildProcess::start(worker());
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(line_of(*child)["ready"], true);
  child->close_stdin();
  EXPECT_EQ(child->wait().code, 0);

  const std::string seen = record();
  const std::string prefix = "espeak /tmp/qv-espeak-";
  ASSERT_TRUE(seen.starts_with(prefix)) << seen;
  // "espeak " is 7 characters long, so the path starts at index 7 and runs to the next space.
  const std::string used = seen.substr(7, seen.find(' ', 7) - 7);
  EXPECT_TRUE(used.ends_with("/espeak-ng-data")) << used;
  EXPECT_NE(seen.find("exists=True"), std::string::npos) << seen;
  // The parent is the temporary folder itself, so this shows that the whole copy is gone and not
  // just the data inside it.
  EXPECT_FALSE(fs::exists(fs::path(used).parent_path())) << "removed when the worker ended";

  // The second run's record is compared as a whole, so nothing from the first may remain.
  fs::remove(env.root() / "record");
  espeak_data = env.root() / "espeak-ng-data";
  child = core::ChildProcess::start(worker());
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(line_of(*child)["ready"], true);
  child->close_stdin();
  child->wait();
  EXPECT_EQ(record(), "espeak " + espeak_data.string() + " exists=True\n") << "a short path is used as it is";
}

}  // namespace
}  // namespace voice
