/*
 * Checks where the folders lie and which problem code a damaged voice folder gets. The codes are
 * tested from a table: each row names one change to a complete folder and the answer expected
 * after it, and one loop builds, changes and diagnoses a fresh folder per row.
 */
#include "zun_core/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "tests/support/env.h"
#include "tests/support/files.h"

namespace zun_core {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public testsupport::IsolatedTest {};

TEST_F(FoldersTest, FoldersFollowHome) {
  EXPECT_EQ(app_dir(), env.home() / "Library/Application Support/com.velmarix.tolvekos");
  EXPECT_EQ(voice_dir(), app_dir() / "voice/kokoro");
  // Must stay ahead of the zun_dir call below, which creates this folder as the parent of its own.
  EXPECT_FALSE(fs::exists(app_dir()));
  EXPECT_EQ(zun_dir(), app_dir() / "zun");
  EXPECT_TRUE(fs::is_directory(app_dir() / "zun"));

  ::unsetenv("HOME");
  // Without HOME the path turns relative; the call sees the change at once because nothing is
  // cached.
  EXPECT_EQ(app_dir(), fs::path("Library/Application Support/com.velmarix.tolvekos"));
}

// Each case builds a voice folder from a complete one; the first failing check answers.
TEST_F(FoldersTest, ProblemCodesInTheirOrder) {
  struct Case {
    const char* what;
    // Damages the complete folder in place; the folder's path is its only input.
    std::function<void(const fs::path&)> change;
    std::optional<std::string_view> expected;
  };
  const auto python = [](const fs::path& d) { return d / "venv/bin/python"; };
  const std::vector<Case> cases = {
      {"complete", [](const fs::path&) {}, std::nullopt},
      {"no interpreter", [&](const fs::path& d) { fs::remove(python(d)); }, "python-missing"},
      {"no interpreter and no models",
       [&](const fs::path& d) {
         // Two faults at once show the order: the interpreter is checked before the models.
         fs::remove(python(d));
         fs::remove(d / "kokoro-v1.0.onnx");
       },
       "python-missing"},
      {"a link to a removed interpreter",
       [&](const fs::path& d) {
         fs::remove(python(d));
         // The target is never created, so the link exists but leads nowhere.
         fs::create_symlink(d / "gone/python3", python(d));
       },
       "dangling-venv"},
      {"a link to a working interpreter",
       [&](const fs::path& d) {
         // Renaming keeps the 0755 mode, so the link leads to a file that can be executed.
         fs::rename(python(d), d / "python3");
         fs::create_symlink(d / "python3", python(d));
       },
       std::nullopt},
      {"an interpreter without execute bits", [&](const fs::path& d) { ::chmod(python(d).c_str(), 0644); },
       "python-not-executable"},
      {"only the group may execute", [&](const fs::path& d) { ::chmod(python(d).c_str(), 0610); }, std::nullopt},
      {"an interpreter that is a folder",
       [&](const fs::path& d) {
         fs::remove(python(d));
         // A folder normally has execute bits, so it is the regular-file test that must reject
         // this one.
         fs::create_directory(python(d));
       },
       "python-not-executable"},
      {"an empty model", [](const fs::path& d) { testsupport::spill(d / "kokoro-v1.0.onnx", ""); },
       "models-missing"},
      {"no voice table", [](const fs::path& d) { fs::remove(d / "voices-v1.0.bin"); }, "models-missing"},
      {"a voice table that is a folder",
       [](const fs::path& d) {
         fs::remove(d / "voices-v1.0.bin");
         // The name exists but is not a regular file, so its size is never asked for.
         fs::create_directory(d / "voices-v1.0.bin");
       },
       "models-missing"},
      {"models and no folder at all", [](const fs::path& d) { fs::remove_all(d / "venv"); }, "python-missing"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A folder of its own for each row (voice0, voice1 and so on) keeps one row's damage out of
    // the next.
    const fs::path dir = env.root() / ("voice" + std::to_string(i));
    fs::create_directories(dir / "venv/bin");
    testsupport::spill(dir / "venv/bin/python", "#!/bin/sh\n");
    ::chmod((dir / "venv/bin/python").c_str(), 0755);
    // Any content will do, since only a size above zero is checked.
    testsupport::spill(dir / "kokoro-v1.0.onnx", "model");
    testsupport::spill(dir / "voices-v1.0.bin", "voices");
    cases[i].change(dir);
    EXPECT_EQ(problem(dir), cases[i].expected) << cases[i].what;
  }
  // A voice folder that does not exist at all gets the same answer as one without an interpreter.
  EXPECT_EQ(problem(env.root() / "missing"), "python-missing");
}

}  // namespace
}  // namespace zun_core
