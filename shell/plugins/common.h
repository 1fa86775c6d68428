#pragma once
// What the plugins of this folder share: answering calls and moving blocking work off the main
// thread. Not for use outside shell/plugins. Arguments are read with shell/args.h.

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "shell/ipc.h"

namespace shell::plugins::detail {

// Answers the call with the value or the error.
void answer(const Reply& reply, const core::Result<core::Json>& result);

// Runs `work` as a task of the runtime and answers the call with its result; an exception is
// answered as an error.
void answer_off_main(const Reply& reply, std::function<core::Result<core::Json>()> work);

// "plugin:{plugin}|{command} is not available{reason}" for commands a plugin never runs.
void reject_unavailable(const Reply& reply, std::string_view plugin, std::string_view command,
                        std::string_view reason);

}  // namespace shell::plugins::detail
