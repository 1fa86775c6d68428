/*
 * Runs scratch_dir against real folders under an isolated environment's temporary folder and
 * compares the path and mode it returns. The cases go from a first call and reuse, through an
 * unset TMPDIR and unsound entries planted under the usual name, to a base that does not exist.
 */
#include "core/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/env.h"
#include "tests/support/files.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class ScratchTest : public testsupport::IsolatedTest {
 protected:
  // Repeats the naming rule of scratch_dir, so the two must change together.
  fs::path usual() const { return env.tmp() / ("tolvekos-" + std::to_string(::geteuid())); }
};

TEST_F(ScratchTest, MakesThePrivateFolderAndReusesIt) {
  auto dir = scratch_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, usual());
  EXPECT_EQ(testsupport::mode_of(*dir), 0700u);
  // The file left between the two calls shows that the second one neither empties nor remakes the
  // folder.
  testsupport::spill(*dir / "kept", "x");
  EXPECT_EQ(scratch_dir().value(), usual());
  EXPECT_TRUE(fs::exists(usual() / "kept"));
}

TEST_F(ScratchTest, WithoutTmpdirTheSystemFolderIsUsed) {
  ::unsetenv("TMPDIR");
  auto dir = scratch_dir();
  ASSERT_TRUE(dir) << dir.error();
  // Only the parent is compared: in the shared /tmp the usual name may be taken, and a fallback is
  // then a correct answer.
  EXPECT_EQ(dir->parent_path(), fs::path("/tmp"));
}

// Whatever holds the usual name, if it is not our own closed folder, we move to a fresh one.
TEST_F(ScratchTest, AnUnsoundFolderIsNeverUsed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a folder", [](const fs::path& at, const fs::path& elsewhere) {
         // The target is a closed folder of our own, so being a link is its only flaw; a check
         // that followed links would accept it.
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, at);
       }},
      {"a folder open to others", [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0777);
       }},
      {"a plain file", [](const fs::path& at, const fs::path&) { testsupport::spill(at, ""); }},
      {"a folder of another user", [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0700);
         if (::geteuid() == 0) (void)::chown(at.c_str(), 65534, 65534);
       }},
  };
  for (const auto& c : cases) {
    if (std::string(c.what) == "a folder of another user" && ::geteuid() != 0) continue;  // needs chown
    // Made anew for each case, so that every entry is planted in its own environment.
    testsupport::IsolatedEnv own;
    const fs::path at = own.tmp() / ("tolvekos-" + std::to_string(::geteuid()));
    c.plant(at, own.root() / "elsewhere");
    auto dir = scratch_dir();
    ASSERT_TRUE(dir) << c.what << ": " << dir.error();
    EXPECT_NE(*dir, at) << c.what;
    EXPECT_EQ(dir->parent_path(), own.tmp()) << c.what;
    EXPECT_TRUE(dir->filename().string().starts_with(at.filename().string() + "-")) << c.what;
    EXPECT_EQ(testsupport::mode_of(*dir), 0700u) << c.what;
    // The planted entry still blocks the usual name, so this call must find the recorded fallback.
    EXPECT_EQ(scratch_dir().value(), *dir) << c.what << ": the fresh folder is kept";
  }
}

TEST_F(ScratchTest, AMissingTemporaryFolderIsAnError) {
  ::setenv("TMPDIR", (env.root() / "missing").c_str(), 1);
  // mkdir makes no parent folders, so it fails with something other than EEXIST and no fallback is
  // tried.
  auto dir = scratch_dir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("No such file or directory (os error 2)"), std::string::npos) << dir.error();
}

}  // namespace
}  // namespace core
