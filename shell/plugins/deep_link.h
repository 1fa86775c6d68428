#pragma once
// "deep-link": links of the program's own URL schemes. The program learns of them at launch
// (its command-line arguments, as a desktop entry's %u passes them) and, later, from a second
// launch that hands its link over (deliver).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/plugin.h"

namespace shell::plugins {

inline constexpr const char* kDeepLinkName = "deep-link";
inline constexpr const char* kNewUrlEvent = "deep-link://new-url";

// The schemes from the plugin's settings: {"desktop": {"schemes": ["tolvekos"]}}.
core::Result<std::vector<std::string>> deep_link_schemes(const core::Json& settings);

// The texts of `urls` that parse as URLs (the URL Standard's parser: surrounding spaces and
// control characters, inner tabs and line feeds do not count) of one of `schemes`, compared
// without regard to case; in their order, as given.
std::vector<std::string> links_of(const std::vector<std::string>& schemes, const std::vector<std::string>& urls);

class DeepLinkPlugin final : public Plugin {
 public:
  using UrlHandler = std::function<void(std::vector<std::string>)>;

  // Keeps the arguments that are links of `schemes` (links_of), in their order, as the
  // launch links.
  DeepLinkPlugin(std::vector<std::string> schemes, const std::vector<std::string>& launch_args);

  std::string name() const override;
  core::Status start(AppHandle& app) override;
  // get_current: the launch links as an array of texts, or null when there are none.
  void invoke(AppHandle& app, std::string_view command, Invoke& call) override;

  // Any thread.
  std::vector<std::string> current() const;
  // `handler` receives the links of every later delivery.
  void on_open_url(UrlHandler handler);
  // Links that reach the running program: those of our schemes go to every handler and, once
  // the plugin has started, out as the event kNewUrlEvent with the array of links. Returns
  // quietly when none is ours.
  void deliver(const std::vector<std::string>& urls);

 private:
  const std::vector<std::string> schemes_;
  const std::vector<std::string> launch_;
  mutable std::mutex mutex_;  // a leaf; guards the members below
  std::optional<AppHandle> app_;
  std::vector<std::shared_ptr<const UrlHandler>> handlers_;
};

}  // namespace shell::plugins
