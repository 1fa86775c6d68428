#include "site_review/tool_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/os_error.h"
#include "core/text.h"

namespace site_review::detail {

core::Result<core::ProcessOutput> run_tool(const core::ProcessRequest& request) {
  // The runner's own start failure does not carry the error number; asking first gives the
  // system's wording for the common cases (missing, not executable).
  if (!request.program.empty() && request.program.front() == '/' && ::access(request.program.c_str(), X_OK) != 0)
    return core::fail(fmt::format("{}: {}", request.program, core::os_error_text(errno)));
  auto out = core::run_process(request);
  if (!out) return core::fail(fmt::format("{}: {}", request.program, out.error()));
  return out;
}

core::Result<std::filesystem::path> private_folder(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / fmt::format("{}XXXXXX", prefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return core::fail(fmt::format("cannot create {}: {}", pattern, core::os_error_text(errno)));
  return std::filesystem::path(pattern);
}

std::string path_text(const std::string& path) { return core::decode_lossy(path); }

}  // namespace site_review::detail
