/*
 * Runs the real xdg-mime in an isolated home and watches the answer go from false to true and back
 * as a desktop entry comes and goes. A second test covers input and settings that can give no
 * answer.
 */
#include "platform/link_handlers.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "tests/support/env.h"
#include "tests/support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class LinkHandlersTest : public testsupport::IsolatedTest {};

// xdg-mime reads the user's own files under HOME; nothing of the machine's is changed.
TEST_F(LinkHandlersTest, AnEntryForTheSchemeInAnIsolatedHome) {
  auto handlers = default_link_handlers();
  EXPECT_FALSE(handlers->has_handler("grokbot"));

  const fs::path apps = env.home() / ".local/share/applications";
  fs::create_directories(apps);
  testsupport::spill(apps / "grokbot.desktop",
                     "[Desktop Entry]\nType=Application\nName=Grok Bot\nExec=/bin/true %u\n"
                     "MimeType=x-scheme-handler/grokbot;\n");
  auto set = core::run_process(
      {.program = "/usr/bin/xdg-mime", .args = {"default", "grokbot.desktop", "x-scheme-handler/grokbot"}});
  ASSERT_TRUE(set && set->success());
  EXPECT_TRUE(handlers->has_handler("grokbot"));
  EXPECT_FALSE(handlers->has_handler("otherbot"));

  // Only the entry's file is removed. The default set above stays recorded, so the false comes
  // from the missing file.
  fs::remove(apps / "grokbot.desktop");
  EXPECT_FALSE(handlers->has_handler("grokbot")) << "a default whose entry is gone";
}

TEST_F(LinkHandlersTest, OddSchemesAndAMissingToolAnswerFalse) {
  // In order: empty, a leading hyphen, a space, a slash and a leading digit. is_scheme turns each
  // away before the tool runs.
  for (const char* scheme : {"", "-x", "grok bot", "a/b", "1abc"})
    EXPECT_FALSE(default_link_handlers()->has_handler(scheme)) << scheme;
  // The scheme is valid here, so the false comes from the failed start.
  EXPECT_FALSE(default_link_handlers({.tool = (env.bin() / "missing").string()})->has_handler("grokbot"));
}

}  // namespace
}  // namespace platform
