/*
 * Turns results into replies for the plugins, either at once or from a runtime task. In the task,
 * exceptions from the work become rejections, so the page still gets an answer.
 */
#include "shell/plugins/common.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "core/tasks.h"

namespace shell::plugins::detail {

void answer(const Reply& reply, const core::Result<core::Json>& result) {
  if (result)
    reply.resolve(core::to_ordered(*result));
  else
    reply.reject(result.error());
}

void answer_off_main(const Reply& reply, std::function<core::Result<core::Json>()> work) {
  // One lane for the plugins' calls, so that they still run past the runtime's bound.
  static const auto lane = std::make_shared<core::Runtime::Lane>();
  // The task holds its own copy of the reply, which keeps the shared state alive after the
  // caller's call is gone.
  core::Runtime::instance().spawn([reply, work = std::move(work)] {
    try {
      answer(reply, work());
    } catch (const std::exception& e) {
      reply.reject(e.what());
    } catch (...) {
      reply.reject("unknown exception");
    }
  }, lane);
}

void reject_unavailable(const Reply& reply, std::string_view plugin, std::string_view command,
                        std::string_view reason) {
  // The reason follows directly, so a non-empty one must bring its own leading space.
  reply.reject(fmt::format("plugin:{}|{} is not available{}", plugin, command, reason));
}

}  // namespace shell::plugins::detail
