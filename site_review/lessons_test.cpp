/*
 * Runs sr_ensure_lessons on a project folder inside an isolated root and compares the files it
 * leaves byte for byte with golden copies or spelled-out text. The cases follow the code's
 * branches: nothing there yet, an instruction file with or without the rule, a link, text that is
 * not UTF-8, and a path that is no folder.
 */
#include "site_review/lessons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/env.h"
#include "tests/support/files.h"

namespace site_review::review {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::slurp;
using testsupport::spill;

const fs::path kGolden = fs::path(TOLVEKOS_SITE_REVIEW_TESTDATA);

class Lessons : public testsupport::IsolatedTest {
 protected:
  // The base class has set up env by now, and project is initialised before this body runs, so the
  // folder can be made here.
  Lessons() { fs::create_directories(project); }
  fs::path project = env.root() / "site";
};

TEST_F(Lessons, AnEmptyProjectGetsBothFilesOnceAndKeepsThem) {
  EXPECT_EQ(kFirstLessons.size(), 1359u);
  EXPECT_EQ(kRuleLine.size(), 82u);
  ASSERT_EQ(sr_ensure_lessons(project.string()).value(), true);
  EXPECT_EQ(slurp(project / "SITE-REVIEW-LESSONS.md"), slurp(kGolden / "SITE-REVIEW-LESSONS.md"));
  EXPECT_EQ(slurp(project / "CLAUDE.md"), slurp(kGolden / "CLAUDE.md"));

  // The agent's own edits are never reset, and a second call writes nothing.
  spill(project / "SITE-REVIEW-LESSONS.md", "# Our rules\n");
  // Equal text alone would not show that the file was left unwritten; the unchanged time does.
  const auto before = fs::last_write_time(project / "CLAUDE.md");
  ASSERT_EQ(sr_ensure_lessons(project.string()).value(), true);
  EXPECT_EQ(slurp(project / "SITE-REVIEW-LESSONS.md"), "# Our rules\n");
  EXPECT_EQ(fs::last_write_time(project / "CLAUDE.md"), before);
}

TEST_F(Lessons, TheRuleLineJoinsAnInstructionFile) {
  const std::string rule(kRuleLine);
  struct Case {
    std::string old, updated;
  } cases[] = {
      {"Use tabs.\n\n\n", "Use tabs.\n\n" + rule + "\n"},
      {"Use tabs.", "Use tabs.\n\n" + rule + "\n"},
      {"  \n\t\n", "\n\n" + rule + "\n"},  // white space alone is not empty
      {"  indented\nlast \u3000\n", "  indented\nlast\n\n" + rule + "\n"},
      {"Always: " + rule + " Thanks.\n", "Always: " + rule + " Thanks.\n"},  // there already
  };
  // In the fourth case the ideographic space U+3000 is trimmed along with the line end, while the
  // leading indent stays.
  for (const auto& c : cases) {
    spill(project / "CLAUDE.md", c.old);
    ASSERT_EQ(sr_ensure_lessons(project.string()).value(), true) << c.old;
    EXPECT_EQ(slurp(project / "CLAUDE.md"), c.updated) << c.old;
  }
}

TEST_F(Lessons, LinksModesAndUnreadableFiles) {
  // A linked instruction file is updated at its target, which keeps its mode.
  const fs::path shared = env.root() / "shared-CLAUDE.md";
  spill(shared, "Shared.\n");
  // A mode other than the 0644 that new files get under the usual umask, so one not carried over
  // would show.
  fs::permissions(shared, fs::perms(0640));
  fs::create_symlink(shared, project / "CLAUDE.md");
  ASSERT_EQ(sr_ensure_lessons(project.string()).value(), true);
  EXPECT_TRUE(fs::is_symlink(project / "CLAUDE.md"));
  EXPECT_EQ(slurp(shared), "Shared.\n\n" + std::string(kRuleLine) + "\n");
  EXPECT_EQ(mode_of(shared), 0640u);

  // Text that is not UTF-8 is an error, and the file keeps every byte.
  fs::remove(project / "CLAUDE.md");
  spill(project / "CLAUDE.md", "caf\xe9\n");
  auto refused = sr_ensure_lessons(project.string());
  ASSERT_FALSE(refused);
  // 0xE9 opens a three-byte sequence that the newline breaks off, hence EILSEQ, which is 84 on
  // Linux.
  EXPECT_NE(refused.error().find("(os error 84)"), std::string::npos) << refused.error();
  EXPECT_EQ(slurp(project / "CLAUDE.md"), "caf\xe9\n");

  spill(env.root() / "a-file", "");
  for (const fs::path& not_folder : {env.root() / "gone", env.root() / "a-file"})
    EXPECT_EQ(sr_ensure_lessons(not_folder.string()).error(), kNoSuchFolder) << not_folder;
}

}  // namespace
}  // namespace site_review::review
