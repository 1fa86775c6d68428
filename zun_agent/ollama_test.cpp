/*
 * Tests the service functions against a local HTTP double and fake command line tools, so no real
 * Ollama, brew, open or df is run. The fixture points the settings at the doubles; a test then
 * puts programs in place and decides when the service answers. Results are checked in three
 * places: the returned value or error text, the arguments the fake tools recorded, and the log
 * file. Error texts and JSON records are mostly compared whole, so a change of wording or key
 * order shows up here.
 */
#include "zun_agent/ollama.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/fakes.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "tests/support/kokoro_double.h"
#include "tests/support/ollama_double.h"
#include "voice/kokoro.h"
#include "zun_core/folders.h"
#include "zun_core/settings.h"

namespace zun_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testsupport::FakeTool;
using testsupport::OllamaDouble;

// GNU df -k for a volume with this many KiB available.
std::string df_output(const std::string& available) {
  // The second line's fourth field is the one read_df_free_gb takes; the other numbers are filler.
  return "Filesystem     1K-blocks      Used Available Use% Mounted on\n"
         "/dev/nvme0n1p2 490617784 301234567 " + available + "  62% /home\n";
}

// Starts each test with a service that answers, no Ollama or brew program on disk, and 17.4 GB
// free. Tests change only what they need.
class OllamaTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    settings.base_url = ollama.base_url();
    // Paths that do not exist: a test that needs the program calls program_at, and one that needs
    // brew sets its own path.
    settings.ollama_programs = {(env.root() / "nowhere/ollama").string()};
    settings.brew_programs = {(env.root() / "nowhere/brew").string()};
    settings.open_tool = open_tool.path().string();
    settings.df_tool = df.path().string();
    // Generous, so a slow machine does not fail the tests that expect a start; the short interval
    // below keeps them quick.
    settings.start_wait = 10s;
    settings.probe_interval = 20ms;
    settings.handoff.handlers = std::make_shared<platform::FakeLinkHandlers>();
    df.prints(df_output("18245222"));  // 17.4 GB
  }
  std::string log_text() const { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }
  // Puts a fake ollama in the folder and makes it the only candidate. There is one slot: another
  // call destroys the earlier tool, so references from before must not be used after it.
  FakeTool& program_at(const fs::path& folder) {
    fs::create_directories(folder);
    tool.emplace(folder, "ollama");
    settings.ollama_programs = {tool->path().string()};
    return *tool;
  }
  static bool called_with(const FakeTool& t, const std::string& arg) {
    // argv holds the arguments without the program's name, so argv[0] is the subcommand, such as
    // \"serve\" or \"pull\".
    for (const auto& call : t.calls())
      if (!call.argv.empty() && call.argv[0] == arg) return true;
    return false;
  }

  // The members are built before SetUp runs, and after the base, whose env the fake tools need for
  // their folder.
  OllamaDouble ollama;
  FakeTool open_tool{env.bin(), "open"};
  FakeTool df{env.bin(), "df"};
  std::optional<FakeTool> tool;
  Settings settings;
};

TEST_F(OllamaTest, PickModel) {
  struct Case {
    std::vector<std::string> installed;
    std::string configured;
    std::optional<std::string> expected;
  };
  // Some rows show near misses. qwen2:7b does not begin with qwen2.5, so mistral:7b wins; Qwen3:8B
  // matches nothing because of its capitals and is chosen only as the first installed.
  const std::vector<Case> cases = {
      {{"qwen3:8b", "qwen3:14b"}, "", "qwen3:14b"},
      {{"llama3.2:3b", "qwen2.5:7b"}, "", "qwen2.5:7b"},
      {{"qwen2:7b", "mistral:7b"}, "", "mistral:7b"},
      {{"Qwen3:8B", "phi4"}, "", "Qwen3:8B"},
      {{"gemma3:4b", "llama3.1:8b"}, "", "llama3.1:8b"},
      {{"qwen3:4b", "qwen3-coder:30b"}, "", "qwen3:4b"},
      {{"qwen3-coder:30b", "qwen3:4b"}, "", "qwen3:4b"},
      {{"qwen3-coder:30b", "qwen2.5:7b"}, "", "qwen3-coder:30b"},
      {{"phi4", "qwen3:8b"}, "phi4", "phi4"},
      {{"qwen3:8b"}, "not-installed", "qwen3:8b"},
      {{}, "phi4", std::nullopt},
      {{}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Written for every row, even when empty, so the model configured by the row before does not
    // carry over.
    ASSERT_TRUE(zun_core::settings_set(Json{{"model", c.configured}}));
    EXPECT_EQ(pick_model(c.installed), c.expected) << c.configured << " over " << c.installed.size();
  }
}

TEST_F(OllamaTest, FreeSpaceFromDf) {
  // The rows cover rounding, line endings with a carriage return (2097152 / 1048576 = 2.0), fields
  // that are not plain numbers, a missing second line and a row of only three fields.
  const std::vector<std::pair<std::string, double>> cases = {
      {df_output("18245222"), 17.4},
      {df_output("18297651"), 17.4},   // just below 17.45
      {df_output("18297652"), 17.5},   // 17.45 rounds up
      {df_output("104857600"), 100.0},
      {df_output("0"), 0.0},
      {"Filesystem 1K-blocks Used Available\r\n/dev/sda1 100 50 2097152 50% /\r\n", 2.0},
      {df_output("12a4"), 0.0},
      {df_output("-5"), 0.0},
      {"Filesystem 1K-blocks Used Available\n", 0.0},
      {"Filesystem 1K-blocks Used Available\n/dev/sda1 100 50\n", 0.0},
      {"", 0.0},
  };
  for (const auto& [output, gb] : cases) EXPECT_EQ(read_df_free_gb(output), gb) << output;

  EXPECT_EQ(disk_free_gb(settings), 17.4);
  EXPECT_EQ(df.calls().back().argv, (std::vector<std::string>{"-k", env.home().string()}));
  ::unsetenv("HOME");
  // Only the arguments matter in this call: with HOME gone, df must be asked about the root.
  disk_free_gb(settings);
  EXPECT_EQ(df.calls().back().argv, (std::vector<std::string>{"-k", "/"}));
  // A tool that cannot be run gives 0 instead of an error.
  settings.df_tool = (env.root() / "no-df").string();
  EXPECT_EQ(disk_free_gb(settings), 0.0);
}

TEST_F(OllamaTest, EnsureRoads) {
  // The first probe succeeds, so nothing is started and the record has no `how`.
  EXPECT_EQ(core::dump_compact(ensure_ollama_blocking(settings).value()), R"({"running":true,"started":false})");

  settings.base_url = testsupport::unused_loopback_url();
  // With no program on disk the call fails at once, without entering the wait.
  EXPECT_EQ(ensure_ollama_blocking(settings).error(),
            "Ollama isn\u2019t installed. Install it from https://ollama.com/download (or run \u201cbrew install "
            "ollama\u201d), then tap Start brain in Settings.");
  settings.base_url = ollama.base_url();

  // Each road: the program where it is installed, and the service answers once asked to start.
  {
    FakeTool& app = program_at(env.root() / "Ollama.app/Contents/Resources");
    // The condition is evaluated when the service is asked. Nothing has run open yet, so the first
    // probe fails and a start is forced; after open has run, the service answers.
    ollama.answer_tags_when([&] { return !open_tool.calls().empty(); });
    EXPECT_EQ(core::dump_compact(ensure_ollama_blocking(settings).value()), R"({"running":true,"started":true,"how":"app"})");
    EXPECT_EQ(open_tool.calls().back().argv, (std::vector<std::string>{"-ga", "Ollama"}));
    // Opening the app succeeded, so its inner program must not be run as well.
    EXPECT_FALSE(called_with(app, "serve"));
  }
  {
    FakeTool& app = program_at(env.root() / "Ollama.app/Contents/Resources");
    // A failing open leaves `how` at \"serve\", so the program itself is started.
    open_tool.exits(1);
    ollama.answer_tags_when([&] { return called_with(app, "serve"); });
    EXPECT_EQ(core::dump_compact(ensure_ollama_blocking(settings).value()),
              R"({"running":true,"started":true,"how":"serve"})")
        << "the app's own program serves when opening it fails";
  }
  {
    FakeTool& program = program_at(env.root() / "homebrew/bin");
    fs::create_directories(env.root() / "brew-bin");
    FakeTool brew(env.root() / "brew-bin", "brew");
    // The first path is missing, so this also shows that the search goes on to the second.
    settings.brew_programs = {(env.root() / "nowhere/brew").string(), brew.path().string()};
    ollama.answer_tags_when([&] { return called_with(brew, "services"); });
    EXPECT_EQ(core::dump_compact(ensure_ollama_blocking(settings).value()),
              R"({"running":true,"started":true,"how":"brew-service"})");
    EXPECT_EQ(brew.calls().back().argv, (std::vector<std::string>{"services", "start", "ollama"}));
    // brew took over the start, so the program must not have been run directly.
    EXPECT_FALSE(called_with(program, "serve"));
    // The fake brew ends with this block, and the next one needs a program without brew to reach
    // the serve case.
    settings.brew_programs = {(env.root() / "nowhere/brew").string()};
  }
  {
    FakeTool& program = program_at(env.root() / "bin");
    // The path is not inside the app and no brew exists, which leaves running the program
    // directly.
    ollama.answer_tags_when([&] { return called_with(program, "serve"); });
    EXPECT_EQ(core::dump_compact(ensure_ollama_blocking(settings).value()),
              R"({"running":true,"started":true,"how":"serve"})");
    EXPECT_NE(log_text().find("[zun] ollama started how=serve ms="), std::string::npos) << log_text();
  }
}

TEST_F(OllamaTest, EnsureFailures) {
  // An answer of 503 is still a failed probe: the program gets started, and the wait runs out
  // because the status never changes.
  ollama.answer("/api/tags", 503, "");
  FakeTool& program = program_at(env.root() / "bin");
  // Shortened so the test does not sit through the fixture's 10 seconds.
  settings.start_wait = 300ms;
  EXPECT_EQ(ensure_ollama_blocking(settings).error(),
            "Ollama didn\u2019t come up in 20 seconds. Open Terminal and run \u201collama serve\u201d to see why.");
  EXPECT_TRUE(called_with(program, "serve"));

  ::chmod(program.path().c_str(), 0644);
  // The file is still there but can no longer be executed. ollama_bin checks only existence, so
  // the failure appears at the start and is reported at once with the system's text.
  EXPECT_EQ(ensure_ollama_blocking(settings).error(), "Couldn\u2019t start Ollama: Permission denied (os error 13)");
}

TEST_F(OllamaTest, PullingAModel) {
  FakeTool& program = program_at(env.root() / "bin");
  df.prints(df_output("18245222"));  // 17.4 GB: 14b would leave 7.9
  EXPECT_EQ(pull_model(settings, "qwen3:14b").error(),
            "Only 17.4 GB free \u2014 downloading qwen3:14b (~9.5 GB) would leave less than 8 GB. Free some space "
            "(Storage in System Settings), then try again.");
  // The refusal must come before the tool is run.
  EXPECT_FALSE(called_with(program, "pull"));

  df.prints(df_output("18350080"));  // 17.5 GB
  // 17.5 - 9.5 leaves exactly 8.0, which is not below the limit, so the download goes ahead.
  auto pulled = pull_model(settings, "qwen3:14b");
  ASSERT_TRUE(pulled) << pulled.error();
  // The fake df prints the same number before and after, so the record repeats 17.5.
  EXPECT_EQ(core::dump_compact(*pulled), R"({"model":"qwen3:14b","diskFreeGb":17.5})");
  EXPECT_EQ(program.calls().back().argv, (std::vector<std::string>{"pull", "qwen3:14b"}));
  EXPECT_NE(log_text().find("[zun] pull qwen3:14b (free 17.5 GB)\n"), std::string::npos) << log_text();

  // No name means the default, assumed to take 5.5 GB: 12.0 would remain.
  ASSERT_TRUE(pull_model(settings, std::nullopt));
  EXPECT_EQ(program.calls().back().argv, (std::vector<std::string>{"pull", "qwen3:8b"}));
  ASSERT_TRUE(pull_model(settings, ""));
  EXPECT_EQ(program.calls().back().argv, (std::vector<std::string>{"pull", ""})) << "an empty name is not replaced";
  df.prints(df_output("104857600"));
  // The newline must appear escaped inside quotes, so the name cannot add a line of its own to the
  // log.
  ASSERT_TRUE(pull_model(settings, "qwen3:32b\nturn model=forged"));
  EXPECT_NE(log_text().find("[zun] pull \"qwen3:32b\\nturn model=forged\" (free 100 GB)\n"), std::string::npos)
      << log_text();

  // Counted first, because the pulls above have already left calls behind.
  const std::size_t runs = program.calls().size();
  EXPECT_EQ(pull_model(settings, "--insecure").error(), "ollama pull --insecure failed");
  EXPECT_EQ(program.calls().size(), runs) << "nothing ran for a name that reads as an option";
  // Here the tool does run and fails, and the error has the same form as for the refused name.
  program.exits(1);
  EXPECT_EQ(pull_model(settings, "qwen3:4b").error(), "ollama pull qwen3:4b failed");

  df.prints("");
  // Unreadable df output counts as 0 GB, so even the smallest assumed size, 3.0, is refused. The
  // first 15 characters are enough to show the amount.
  EXPECT_EQ(pull_model(settings, "tiny").error().substr(0, 15), "Only 0.0 GB fre");
}

TEST_F(OllamaTest, StatusWithAndWithoutTheService) {
  settings.base_url = testsupport::unused_loopback_url();
  ASSERT_TRUE(zun_core::settings_set(Json{{"model", "qwen3:8b"}}));
  // The configured model is not reported, because it is not among the installed ones: the list is
  // empty without the service. The setting itself still appears.
  EXPECT_EQ(core::dump_compact(status(settings)),
            R"({"ollama":{"installed":false,"running":false,"models":[],"model":null},"kokoro":{"installed":false},)"
            R"("tts":"apple","diskFreeGb":17.4,"zun2Installed":false,)"
            R"("settings":{"kokoroVoice":"af_heart","model":"qwen3:8b","speed":1.0,"tts":"auto"}})");

  settings.base_url = ollama.base_url();
  ollama.set_models({"llama3.2:3b", "qwen3:8b"});
  program_at(env.root() / "bin");
  // The settings hold the handlers by their base type; the cast gets back the fake that SetUp put
  // there.
  std::static_pointer_cast<platform::FakeLinkHandlers>(settings.handoff.handlers)->install("grokbot");
  const auto up = status(settings);
  // The list keeps the service's order, while the chosen model is the configured one, not the
  // first.
  EXPECT_EQ(core::dump_compact(up["ollama"]),
            R"({"installed":true,"running":true,"models":["llama3.2:3b","qwen3:8b"],"model":"qwen3:8b"})");
  EXPECT_EQ(up["zun2Installed"], true);
}

TEST_F(OllamaTest, WarmingUpTheModelAndTheVoice) {
  // The double has no models yet. The capital in \"Your agent\" comes from workspace::agent_text,
  // which preload applies to the message.
  EXPECT_EQ(preload(settings).error(),
            "No local model installed yet \u2014 tap \u201cGet a brain\u201d in Settings \u2192 Your agent.");

  ollama.set_models({"qwen3:8b"});
  auto warmed = preload(settings);
  ASSERT_TRUE(warmed) << warmed.error();
  EXPECT_EQ((*warmed)["model"], "qwen3:8b");
  EXPECT_TRUE((*warmed)["ms"].is_number_unsigned());
  // The whole body is compared, so the key order in preload matters as well as the values.
  EXPECT_EQ(ollama.bodies("/api/generate").back(),
            R"({"model":"qwen3:8b","prompt":"","keep_alive":"90s","stream":false,"options":{"num_ctx":6144}})");
  EXPECT_NE(log_text().find("[zun] preload model=qwen3:8b ms="), std::string::npos);
  EXPECT_EQ(log_text().find("preload kokoro"), std::string::npos) << "no voice to warm";

  // With the local voice in place, the worker is warmed with the style's Kokoro voice.
  const fs::path voice = zun_core::voice_dir();
  // The double must be in the voice folder before preload runs, since the voice is warmed only
  // when kokoro_ready says so.
  testsupport::install_kokoro_double(voice, TOLVEKOS_KOKORO_WORKER_DOUBLE);
  // \"warm\" is a style, not a voice name; kokoro_voice_for turns it into af_heart, as the request
  // below shows.
  ASSERT_TRUE(zun_core::settings_set(Json{{"kokoroVoice", "warm"}}));
  ASSERT_TRUE(preload(settings));
  const std::string sent = testsupport::slurp(voice / "requests.log");
  EXPECT_NE(sent.find(R"("text":"Ready.","voice":"af_heart")"), std::string::npos) << sent;
  EXPECT_NE(log_text().find("[zun] preload kokoro warm ms="), std::string::npos);
  EXPECT_TRUE(voice::kokoro_worker().lock().value()->has_value()) << "a warm worker stays";
  // The worker is held by the voice module and not by the fixture, so the test drops it itself.
  voice::kokoro_worker().lock().value()->reset();

  // preload returns on the error status before it reaches the voice, so this call does not start a
  // new worker.
  ollama.answer("/api/generate", 500, R"({"error":"out of memory"})");
  EXPECT_NE(preload(settings).error().find("500"), std::string::npos);
}

}  // namespace
}  // namespace zun_agent
