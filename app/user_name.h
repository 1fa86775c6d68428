#pragma once
// The user's full name, to prefill the setup wizard, from an outside tool. On macOS that is
// `/usr/bin/id -F`; Linux has no such option, so there the account's full name comes from
// the password database through `getent passwd <uid>` (the GECOS field up to its first comma).

#include <string>
#include <vector>

#include "core/result.h"

namespace app {

struct FullNameTool {
  std::string program;  // absolute path
  std::vector<std::string> args;
  bool passwd_entry = false;  // the output is a passwd line, not the bare name
};

FullNameTool default_full_name_tool();

// The trimmed name; "" when the tool reports a failure. Fails only when it cannot be started.
core::Result<std::string> system_user_full_name(const FullNameTool& tool);

}  // namespace app
