/*
 * Feeds a script to an external tool through its standard input and turns the process runner's
 * report into either an outcome or a failure tagged with the step that broke. A second
 * implementation starts nothing and fails each run at the start step; the default factory hands
 * out that one.
 */
#include "platform/applescript.h"

#include <utility>

#include "core/process.h"

namespace platform {
namespace {

class Osascript final : public AppleScript {
 public:
  explicit Osascript(OsascriptSettings settings) : settings_(std::move(settings)) {}

  core::Result<ScriptOutcome, ScriptFailure> run(std::string_view program) override {
    auto out = core::run_process_detailed({.program = settings_.tool,
                                           .args = {"-"},
                                           .search_path = true,
                                           .stdin_data = std::string(program),
                                           .discard_stdout = true,
                                           .max_error = settings_.max_error});
    if (!out) {
      // The runner's other stages all count as wait, so ScriptStep::input does not come from this
      // runner.
      const ScriptStep step = out.error().stage == core::ProcessStage::start ? ScriptStep::start : ScriptStep::wait;
      return std::unexpected(ScriptFailure{step, std::move(out.error().message)});
    }
    // Tested before the exit status is passed on: a tool that exits 0 after reading half the
    // program must still count as a failure.
    if (out->stdin_incomplete) return std::unexpected(ScriptFailure{ScriptStep::write, "the program was not read whole"});
    return ScriptOutcome{out->exit_code, out->signal, std::move(out->err)};
  }

 private:
  OsascriptSettings settings_;
};

class NoAppleScript final : public AppleScript {
 public:
  core::Result<ScriptOutcome, ScriptFailure> run(std::string_view) override {
    return std::unexpected(ScriptFailure{ScriptStep::start, "AppleScript is not available on this system"});
  }
};

}  // namespace

std::shared_ptr<AppleScript> osascript_runner(OsascriptSettings settings) {
  return std::make_shared<Osascript>(std::move(settings));
}

std::shared_ptr<AppleScript> default_applescript() { return std::make_shared<NoAppleScript>(); }

}  // namespace platform
