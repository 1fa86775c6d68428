#pragma once
// The front end's commands of the local model: zun_status, zun_ollama_ensure, zun_pull_model,
// zun_preload and zun_chat_speak. Each does its work on the call's thread; work that throws
// answers kTaskFailed.

#include <memory>
#include <vector>

#include "dispatch/command.h"
#include "zun_agent/settings.h"

namespace zun_agent {

inline constexpr const char* kTaskFailed = "the blocking task ended without a result";

std::vector<dispatch::Command> commands(std::shared_ptr<const Settings> settings = std::make_shared<const Settings>());

}  // namespace zun_agent
