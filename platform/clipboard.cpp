/*
 * Copies text to the X clipboard by handing it to an external tool on standard input, after
 * checking that a display is named at all.
 */
#include "platform/clipboard.h"

#include <cstdlib>
#include <utility>

#include "core/process.h"

namespace platform {
namespace {

class XClipboard final : public Clipboard {
 public:
  explicit XClipboard(ClipboardSettings settings) : settings_(std::move(settings)) {}

  core::Status copy(std::string_view text) override {
    // Read on each copy, so a display that is set or cleared later takes effect without a new
    // object.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return core::fail("the clipboard is unavailable without an X display");
    // The tool forks a server that keeps its output streams; only the tool itself is waited for.
    auto out = TRY(core::run_process({.program = settings_.tool,
                                      .args = {"-selection", "clipboard"},
                                      .stdin_data = std::string(text),
                                      .discard_output = true}));
    // A tool that could not be run has already returned through TRY; this catches one that ran and
    // reported failure.
    if (!out.success()) return core::fail(settings_.tool + " could not set the clipboard");
    return {};
  }

 private:
  ClipboardSettings settings_;
};

}  // namespace

std::shared_ptr<Clipboard> default_clipboard(ClipboardSettings settings) {
  return std::make_shared<XClipboard>(std::move(settings));
}

}  // namespace platform
