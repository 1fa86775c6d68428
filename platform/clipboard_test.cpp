#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/process.h"
#include "tests/support/xvfb.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"

namespace platform {
namespace {

class ClipboardTest : public testsupport::IsolatedTest {};

TEST_F(ClipboardTest, WithoutADisplayNothingRuns) {
  testsupport::FakeTool xclip(env.bin(), "xclip");
  auto clipboard = default_clipboard({.tool = xclip.path().string()});
  auto copied = clipboard->copy("text");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "the clipboard is unavailable without an X display");
  // The error alone would not prove that the check comes before the tool is started; the empty
  // call list does.
  EXPECT_TRUE(xclip.calls().empty());
}

TEST_F(ClipboardTest, AFailingToolIsAnError) {
  ::setenv("DISPLAY", ":99", 1);
  testsupport::FakeTool xclip(env.bin(), "xclip");
  xclip.exits(1);
  auto copied = default_clipboard({.tool = xclip.path().string()})->copy("text");
  ASSERT_FALSE(copied);
  // Exactly one call also means that a failure is not retried.
  ASSERT_EQ(xclip.calls().size(), 1u);
  EXPECT_EQ(xclip.calls()[0].argv, (std::vector<std::string>{"-selection", "clipboard"}));
  EXPECT_EQ(xclip.calls()[0].stdin_data, "text");
}

TEST_F(ClipboardTest, TheTextReadsBackByteForByteOnARealServer) {
  xvfbtest::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  // Leading spaces, a final newline, a tab, a two-byte character, a variable and an option-like
  // word: each would change if the text were trimmed, expanded or parsed on the way.
  const std::string text = "  first line\nsecond \xc3\xa9\t$HOME -v\n";
  auto copied = default_clipboard()->copy(text);
  ASSERT_TRUE(copied) << copied.error();
  // A separate process reads the selection back after copy has returned, so the text must still be
  // served by then. The timeout turns an unserved selection into a failure instead of a hang.
  auto back = core::run_process({.program = "/usr/bin/xclip",
                                 .args = {"-selection", "clipboard", "-o"},
                                 .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->success()) << back->err;
  EXPECT_EQ(back->out, text);
}

}  // namespace
}  // namespace platform
