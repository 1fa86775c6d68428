#pragma once
// "autostart": starting the program at login, over the platform's autostart service.

#include <memory>

#include "platform/autostart.h"
#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr const char* kAutostartName = "autostart";

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(std::shared_ptr<platform::Autostart> autostart);

  std::string name() const override;
  core::Status start(AppHandle& app) override;
  // enable, disable: null; is_enabled: true or false.
  void invoke(AppHandle& app, std::string_view command, Invoke& call) override;

 private:
  std::shared_ptr<platform::Autostart> autostart_;
};

}  // namespace shell::plugins
