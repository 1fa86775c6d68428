#pragma once
// Small pieces both halves of site review use to run outside tools and word their failures.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/process.h"
#include "core/result.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace site_review::detail {

// core::run_process, with a failure to start worded "<program>: <the system's text>" (a
// missing or non-executable program among them) and other failures "<program>: <what failed>".
core::Result<core::ProcessOutput> run_tool(const core::ProcessRequest& request);

using core::last_scalars;

// A new folder of ours alone (mode 0700) in the system temporary folder, named `prefix` and a
// random suffix, so nothing planted there beforehand is ever used.
core::Result<std::filesystem::path> private_folder(std::string_view prefix);

using Fd = core::UniqueFd;

// `path` as text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::string& path);

}  // namespace site_review::detail
