/*
 * Runs the zenity dialog as a child process and turns its exit status and output into an optional
 * path. A cancelled dialog, a failed start and blank output all give the same nullopt, so callers
 * cannot tell them apart.
 */
#include "platform/file_chooser.h"

#include <cstdlib>
#include <utility>

#include "core/process.h"
#include "core/text.h"

namespace platform {
namespace {

bool has_display() {
  // A variable that is set but empty counts as missing: DISPLAY="" without WAYLAND_DISPLAY gives
  // false.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

class ZenityChooser final : public FileChooser {
 public:
  explicit ZenityChooser(FileChooserSettings settings) : settings_(std::move(settings)) {}

  std::optional<std::string> choose_file(std::string_view title) override {
    if (!has_display()) return std::nullopt;
    // zenity prints the chosen path, and exits non-zero when the user cancels.
    auto out = core::run_process({.program = settings_.tool,
                                  .args = {"--file-selection", "--title=" + std::string(title)},
                                  .discard_stderr = true});
    if (!out || !out->success()) return std::nullopt;
    // zenity ends the path with a newline, which must go before the path is used.
    std::string path(core::trim(core::decode_lossy(out->out)));
    if (path.empty()) return std::nullopt;
    return path;
  }

 private:
  FileChooserSettings settings_;
};

}  // namespace

std::shared_ptr<FileChooser> default_file_chooser(FileChooserSettings settings) {
  return std::make_shared<ZenityChooser>(std::move(settings));
}

}  // namespace platform
