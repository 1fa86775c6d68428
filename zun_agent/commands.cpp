/*
 * Builds the table that binds each command name to a lambda over one shared, read-only Settings.
 * The rows hold their own shared_ptr, so the settings live as long as a row does. Most rows pass
 * their work through caught, which turns a throw into a failed Result; zun_install_voice calls its
 * function directly, and zun_voice_status handles a throw itself to answer with its own error.
 */
#include "zun_agent/commands.h"

#include <optional>
#include <string>

#include "core/tasks.h"
#include "zun_agent/chat.h"
#include "zun_agent/ollama.h"
#include "zun_agent/voice_runtime.h"

namespace zun_agent {
namespace {

// The work on the call's own thread; one that throws answers kTaskFailed.
template <class F>
auto caught(F work) -> std::invoke_result_t<F> {
  // Two layers of failure meet here: an empty `done` means the work threw, while a failure the
  // work returned itself sits inside `*done` and passes through unchanged.
  auto done = core::run_caught(std::move(work));
  if (!done) return core::fail(kTaskFailed);
  return std::move(*done);
}

}  // namespace

std::vector<dispatch::Command> commands(std::shared_ptr<const Settings> settings) {
  using dispatch::arg;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("zun_status", [settings]() -> core::Result<core::OrderedJson> {
    // status gives plain JSON, so the return type is spelled out: caught must return a Result to
    // be able to answer kTaskFailed.
    return caught([&]() -> core::Result<core::OrderedJson> { return status(*settings); });
  }));
  rows.push_back(dispatch::command("zun_ollama_ensure", [settings] {
    return caught([&] { return ensure_ollama_blocking(*settings); });
  }));
  rows.push_back(dispatch::command(
      "zun_pull_model",
      [settings](const std::optional<std::string>& name) {
        return caught([&] { return pull_model(*settings, name); });
      },
      arg<std::optional<std::string>>("name")));
  rows.push_back(dispatch::command("zun_preload", [settings] {
    return caught([&] { return preload(*settings); });
  }));
  rows.push_back(dispatch::command(
      "zun_chat_speak",
      [settings](const core::Json& args, const shell::AppHandle& app) {
        return caught([&] {
          // The sink captures the handle by copy, so it does not depend on the reference passed to
          // the command.
          const Emit emit = [app](std::string_view event, core::OrderedJson payload) {
            app.emit(event, std::move(payload));
          };
          return chat_speak_blocking(*settings, emit, args);
        });
      },
      arg<core::Json>("args"), dispatch::app_handle()));
  rows.push_back(dispatch::command("zun_install_voice", [settings] { return install_voice(*settings); }));
  // A throw here answers kHealthUnchecked instead of kTaskFailed, which is why this row does not
  // use caught.
  rows.push_back(dispatch::command("zun_voice_status", [settings]() -> core::Result<core::OrderedJson> {
    auto done = core::run_caught([&] { return voice_status(*settings); });
    if (!done) return core::fail(kHealthUnchecked);
    return std::move(*done);
  }));
  return rows;
}

}  // namespace zun_agent
