#include "zun_agent/commands.h"

#include <optional>
#include <string>

#include "core/tasks.h"
#include "zun_agent/chat.h"
#include "zun_agent/ollama.h"
#include "zun_agent/voice_runtime.h"

namespace zun_agent {
namespace {

// The work on a blocking-pool worker; a task that ends without a result answers kTaskFailed.
template <class F>
auto on_blocking_pool(F work) -> std::invoke_result_t<F> {
  auto done = core::Runtime::instance().run_blocking(std::move(work)).recv();
  if (!done) return core::fail(kTaskFailed);
  return std::move(*done);
}

}  // namespace

std::vector<dispatch::Command> commands(std::shared_ptr<const Settings> settings) {
  using dispatch::arg;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("zun_status", [settings]() -> core::Result<core::OrderedJson> {
    return on_blocking_pool([settings]() -> core::Result<core::OrderedJson> { return status(*settings); });
  }));
  rows.push_back(dispatch::command("zun_ollama_ensure", [settings] {
    return on_blocking_pool([settings] { return ensure_ollama_blocking(*settings); });
  }));
  rows.push_back(dispatch::command(
      "zun_pull_model",
      [settings](const std::optional<std::string>& name) {
        return on_blocking_pool([settings, name] { return pull_model(*settings, name); });
      },
      arg<std::optional<std::string>>("name")));
  rows.push_back(dispatch::command("zun_preload", [settings] {
    return on_blocking_pool([settings] { return preload(*settings); });
  }));
  rows.push_back(dispatch::command(
      "zun_chat_speak",
      [settings](const core::Json& args, const shell::AppHandle& app) {
        return on_blocking_pool([settings, args, app] {
          const Emit emit = [app](std::string_view event, core::OrderedJson payload) {
            app.emit(event, std::move(payload));
          };
          return chat_speak_blocking(*settings, emit, args);
        });
      },
      arg<core::Json>("args"), dispatch::app_handle()));
  rows.push_back(dispatch::command("zun_install_voice", [settings] { return install_voice(*settings); }));
  rows.push_back(dispatch::command("zun_voice_status", [settings]() -> core::Result<core::OrderedJson> {
    auto done = core::Runtime::instance().run_blocking([settings] { return voice_status(*settings); }).recv();
    if (!done) return core::fail(kHealthUnchecked);
    return std::move(*done);
  }));
  return rows;
}

}  // namespace zun_agent
