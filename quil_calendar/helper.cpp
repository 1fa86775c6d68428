/*
 * Passes one JSON request to the calendar helper and turns the outcome into a reply or an error
 * text. The program is located anew for each call from the current settings, then run with the
 * compact JSON on its standard input. Its output is parsed only once the checks for launch, output
 * size and input delivery have passed.
 */
#include "quil_calendar/helper.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/process.h"
#include "quil_calendar/provider.h"
#include "shell/paths.h"

namespace quil_calendar {
namespace {

namespace fs = std::filesystem;

core::Result<fs::path> find_helper() {
  const auto s = settings();
  const auto resources = s->resources ? core::Result<fs::path>(*s->resources) : shell::resource_dir();
  if (!resources) return core::fail(kNoResources);
  std::error_code ec;
  const fs::path program = *resources / kHelperPath;
  // With the error_code overload a path that cannot be examined counts as not installed instead of
  // throwing.
  if (fs::exists(program, ec)) return program;
  return core::fail(fmt::format(fmt::runtime(kNotInstalled), kProductName));
}

}  // namespace

core::Result<core::Json> helper(const core::Json& request) {
  const fs::path program = TRY(find_helper());
  const auto run = core::run_process_detailed({.program = program.string(),
                                               .stdin_data = core::dump_compact(request),
                                               .discard_stderr = true,
                                               .max_output = kMaxHelperOutput});
  if (!run) return core::fail(run.error().stage == core::ProcessStage::start ? kLaunchFailed : kHelperStopped);
  // Tested before the input check, so a run with both flags set is reported as stopped.
  if (run->output_overflow) return core::fail(kHelperStopped);
  if (run->stdin_incomplete) return core::fail(kSendFailed);
  // The exit status says nothing: the reply does.
  auto reply = core::parse_strict(run->out);
  if (!reply) return core::fail(kHelperUnreadable);
  if (reply->is_object()) {
    auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) return core::fail(error->get<std::string>());
  }
  return std::move(*reply);
}

}  // namespace quil_calendar
