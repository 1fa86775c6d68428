#pragma once
// "process": restarting (granted to the page) and ending (never granted) the program.

#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr const char* kProcessName = "process";

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override;
  core::Status start(AppHandle& app) override;
  // restart: puts an update staged by this run in place (updater::PendingInstall), answers
  // null, then asks the shell for a restart; when the update cannot be put in place the call
  // fails and the program keeps running. exit {"code": optional integer, 0 by default}:
  // answers null, then ends the event loop with that code.
  void invoke(AppHandle& app, std::string_view command, Invoke& call) override;
};

}  // namespace shell::plugins
