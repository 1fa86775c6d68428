// "Mirelo self-test" as it is run: the real program, with no display, no session bus and no
// sound server to be had.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "helpers/mirelo/sim/sim.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

// The tests start the binary through run or passed and judge it by its exit code and its two
// output streams.
class SelfTestProgramTest : public testsupport::IsolatedTest {
 protected:
  // A process that could not be run is reported as a test failure and yields a default
  // ProcessOutput, so callers need no check of their own.
  core::ProcessOutput run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "self-test");
    // PULSE_SERVER names a socket path that no test here creates, and the timeout ends a run that
    // hangs.
    auto out = core::run_process({.program = MIRELO_BINARY,
                                  .args = std::move(args),
                                  .env_changes = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                  {"PULSE_SERVER", "unix:" + (env.root() / "no-server").string()}},
                                  .timeout = 120s});
    if (!out) ADD_FAILURE() << out.error();
    return out ? *out : core::ProcessOutput{};
  }
  // The one line of a passing run.
  Json passed(std::vector<std::string> args = {}) {
    const auto out = run(std::move(args));
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(out.out.ends_with("\n"));
    const auto lines = testsupport::split_lines(out.out);
    EXPECT_EQ(lines.size(), 2u) << out.out;  // one line and its line feed
    // The EXPECT above does not stop the test, so an empty list must be caught before lines[0].
    return lines.empty() ? Json() : Json::parse(lines[0]);
  }
  std::string wav(const std::string& name, int rate, std::vector<float> samples) {
    const std::string path = (env.root() / name).string();
    mirelo::sim::writeRecording(path, rate, 1, samples);
    return path;
  }
};

// One second of a 300 Hz sine, as there are rate samples; level is its peak.
std::vector<float> tone(int rate, float level) {
  std::vector<float> samples(static_cast<std::size_t>(rate));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = level * std::sin(2 * 3.14159265f * 300 * static_cast<float>(i) / static_cast<float>(rate));
  return samples;
}

TEST_F(SelfTestProgramTest, PassesOnAMachineWithoutDevices) {
  const Json line = passed();
  ASSERT_TRUE(line.is_object());
  const char* flags[] = {"ok", "syntheticPCM", "noHardwareOpened", "continuousBlackHoleFeed", "blackHoleOutputOnly",
                         "blackHoleDither", "blackHoleStereoLayouts", "blackHoleSelfEchoExcluded",
                         "defaultDeviceIDsUnchanged", "bargeAtNextRender", "competingConcurrentFeeds",
                         "staleSyllablesFlushed"};
  // A missing key reads as null, so it fails under its own name instead of throwing.
  for (const char* key : flags) EXPECT_EQ(line.value(key, Json()), true) << key;
  EXPECT_EQ(line["micToDeviceLatencyTested"], false);
  // False because no recording was passed; the run with speech.wav expects true.
  EXPECT_EQ(line["recordedKokoroPCMThroughGate"], false);
  EXPECT_TRUE(line["checks"].is_number_integer());
  EXPECT_GT(line["checks"].get<std::int64_t>(), 0);
  EXPECT_TRUE(line["cooldownMs"].is_number_integer());
  EXPECT_EQ(line["cooldownMs"], 450);
  // The 12 flags, the 2 false entries and 5 numbers (checks, cooldownMs, dither RMS and peak,
  // measuredCPUGateMs) make 19. A key added to the line breaks this until the count is raised.
  EXPECT_EQ(line.size(), 19u) << line.dump();
  ASSERT_TRUE(line["blackHoleDitherRMS"].is_number_float());
  const double rms = line["blackHoleDitherRMS"];
  // The window also limits the shape of the noise: evenly spread noise with a peak of 0.003 would
  // have an RMS of about 0.0017 and fail.
  EXPECT_GT(rms, 0.00115);
  EXPECT_LT(rms, 0.0013);
  ASSERT_TRUE(line["measuredCPUGateMs"].is_number());
  EXPECT_GE(line["measuredCPUGateMs"].get<double>(), 0);
  // A timing differs from run to run, so it gets a bound here and is left out of the comparison of
  // two runs below.
  EXPECT_LT(line["measuredCPUGateMs"].get<double>(), 300);

  // The peak as the float's shortest text.
  const auto out = run();
  // Searched in the raw text because parsing loses the spelling: the same float widened to double
  // would print as 0.003000000026..., and the comma makes sure the digits end at 3.
  EXPECT_NE(out.out.find("\"blackHoleDitherPeak\":0.003,"), std::string::npos) << out.out;
  // The same run again: the dither is seeded per feed.
  const Json again = Json::parse(testsupport::split_lines(out.out).at(0));
  EXPECT_EQ(again["checks"], line["checks"]);
  // Compared exactly, without a tolerance, so a seed that changed between runs would most likely
  // show here.
  EXPECT_EQ(again["blackHoleDitherRMS"], line["blackHoleDitherRMS"]);
}

TEST_F(SelfTestProgramTest, RecordedSpeechPassesTheGate) {
  const std::string speech = (env.root() / "speech.wav").string();
  // The speech is made during the test, which therefore needs espeak-ng at this path.
  auto spoken = core::run_process(
      {.program = "/usr/bin/espeak-ng", .args = {"-w", speech, "The chair speaks one sentence to the room."}, .timeout = 60s});
  ASSERT_TRUE(spoken && spoken->success()) << (spoken ? spoken->err : spoken.error());

  // The run without a recording is the baseline, so the test holds no fixed total that would
  // change with every new check.
  const Json bare = passed();
  // Only the first argument is a recording; the run has to pass with the two extra ones present.
  const Json recorded = passed({speech, "ignored", "too"});
  EXPECT_EQ(recorded["recordedKokoroPCMThroughGate"], true);
  EXPECT_EQ(recorded["checks"].get<std::int64_t>(), bare["checks"].get<std::int64_t>() + 2);
}

TEST_F(SelfTestProgramTest, ABadRecordingFailsTheRunWithOneLine) {
  // The folder and the text file both carry a .wav name, so the name alone cannot give them away.
  fs::create_directories(env.root() / "folder.wav");
  testsupport::spill(env.root() / "text.wav", "not a recording\n");
  // Starts with the colon and space because the group in the pattern below captures them too.
  const std::string invalid = ": The local voice recording is invalid.";
  struct Case {
    const char* name;
    std::string path;
    std::string message;  // what follows the group; "any" for the reader's own words
  } cases[] = {
      {"missing", (env.root() / "missing.wav").string(), "any"},
      {"a folder", (env.root() / "folder.wav").string(), "any"},
      {"a text file", (env.root() / "text.wav").string(), "any"},
      {"no frames", wav("empty.wav", 16'000, {}), invalid},
      {"digital silence", wav("silence.wav", 16'000, std::vector<float>(16'000, 0.0f)), ""},
      {"4,000 Hz", wav("low.wav", 4'000, tone(4'000, 0.5f)), invalid},
  };
  // The line number is left open, so moving code in the program does not break the test. The whole
  // of stderr must match and "." does not match a line feed, so a second line fails.
  const std::regex form(R"(self-test failed at line [0-9]+ \(floor/9\)(: .+)?\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run({c.path});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "");
    // Holds iterators into out.err, so out has to outlive it.
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(out.err, parts, form)) << out.err;
    // Digital silence expects "": the optional group does not take part in the match, and its
    // str() is then empty.
    if (c.message == "any")
      EXPECT_TRUE(parts[1].matched) << out.err;
    else
      EXPECT_EQ(parts[1].str(), c.message);
  }
}

}  // namespace
