#pragma once
// "shell": opening links outside the program. Only addresses that config::shell_open_allowed
// accepts reach the desktop's handler; running programs is never offered.

#include <memory>

#include "platform/opener.h"
#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr const char* kShellName = "shell";
inline constexpr const char* kOpenRefused =
    "Not allowed to open this address: only http, https, mailto and tel links open outside the program";

class ShellPlugin final : public Plugin {
 public:
  explicit ShellPlugin(std::shared_ptr<platform::Opener> opener);

  std::string name() const override;
  core::Status start(AppHandle& app) override;
  // open {"path": text, "with": absent or null}: answers null once the handler took the
  // address. Every other command is rejected.
  void invoke(AppHandle& app, std::string_view command, Invoke& call) override;

 private:
  std::shared_ptr<platform::Opener> opener_;
};

}  // namespace shell::plugins
