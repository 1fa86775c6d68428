/*
 * Starts one of three allowed command-line tools and returns its result as JSON, and saves
 * pictures of the screen in a date's folder. sr_exec checks the name, finds the program on the
 * login path, runs it under the limits and then turns the outcome into a code and two text
 * streams. sr_snap settles the folder and file name first, lets the shooter write the file, and
 * judges the result by the size found on disk.
 */
#include "site_review/tools.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/os_error.h"
#include "core/process.h"
#include "core/text.h"
#include "os/folders.h"
#include "site_review/review.h"
#include "site_review/tool_run.h"

namespace site_review::review {
namespace {

namespace fs = std::filesystem;
using core::fail;

// An exit status is 0 to 255, so neither negative code can be mistaken for one.
constexpr int kSignalled = -1;
constexpr int kKilledAtLimit = -9;

// The tool on the search path the child gets.
core::Result<fs::path> find_tool(const std::string& path, const std::string& name) {
  auto found = core::find_program(name, path);
  if (!found) return fail(fmt::format("{}: {}", name, core::os_error_text(ENOENT)));
  return std::move(*found);
}

std::string utf8_or_empty(std::string bytes) { return core::is_valid_utf8(bytes) ? std::move(bytes) : std::string(); }

}  // namespace

core::Result<core::OrderedJson> sr_exec(const ToolSettings& settings, const std::string& bin,
                                        const std::vector<std::string>& args, const std::optional<std::string>& cwd) {
  if (bin != "vercel" && bin != "git" && bin != "gh") return fail(kBinaryNotAllowed);
  // One path serves both the lookup and the child's PATH, so programs the tool starts by name are
  // sought in the same folders.
  const std::string path = login_path();
  const fs::path program = TRY(find_tool(path, bin));
  std::optional<fs::path> folder;
  std::error_code ec;
  // A folder that is missing, or is not a folder, is passed over without an error, and the tool
  // then runs in the current one.
  if (cwd && fs::is_directory(*cwd, ec)) folder = fs::path(*cwd);

  auto out = TRY(detail::run_tool({.program = program.string(),
                                   .args = args,
                                   .env_changes = {{"PATH", path}},
                                   .cwd = folder,
                                   .timeout = settings.exec_limit,
                                   .max_output = kMaxExecOutput,
                                   .max_error = kMaxExecErrors}));
  if (out.output_overflow) return fail(fmt::format(fmt::runtime(kExecOutputTooLong), bin));
  // Error output at the limit may have been cut inside a character.
  if (out.err.size() >= kMaxExecErrors) out.err.resize(core::drop_cut_sequence(out.err).size());
  core::OrderedJson result;
  // The time-out is asked first, so a kill at the limit reads as -9 and does not fall through to
  // -1.
  result["code"] = out.timed_out ? kKilledAtLimit : out.exit_code ? *out.exit_code : kSignalled;
  result["stdout"] = utf8_or_empty(std::move(out.out));
  result["stderr"] = utf8_or_empty(std::move(out.err));
  return result;
}

core::Result<std::string> sr_snap(const ToolSettings& settings, std::string_view date, std::string_view name,
                                  std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  // A bad date ends the call here, before any folder is made.
  const fs::path folder = TRY(items_file(date)).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), core::os_error_text(ec.value())));
  const fs::path file = folder / (os::safe_name(name) + ".png");

  // No shooter gives false, not an error, and so ends in the same message as a failed shot.
  auto shot = settings.shooter ? settings.shooter->shoot({x, y, w, h}, file, std::nullopt) : core::Result<bool>(false);
  if (!shot) return fail(shot.error());
  struct stat st{};
  // A reported success is not enough: 1999 bytes are removed again below, 2000 are kept.
  if (*shot && ::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kMinSnapshotBytes)
    return core::decode_lossy(file.string());
  ::unlink(file.c_str());
  return fail(kNoScreenshot);
}

}  // namespace site_review::review
