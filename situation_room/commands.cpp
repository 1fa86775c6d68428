/*
 * Builds the room's rows of the command table, each tying a command name and its JSON arguments to
 * a function of the room, the chair, the store or the realtime seat. The audio commands go through
 * one shared bridge, made when the first of them runs, while the chair gets a fresh set of
 * services for each call. Handlers whose work may throw run inside a wrapper that turns the
 * exception into that command's own error text.
 */
#include "situation_room/commands.h"

#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/tasks.h"
#include "shell/app.h"
#include "situation_room/chair_turn.h"
#include "situation_room/realtime.h"
#include "situation_room/room.h"
#include "situation_room/store.h"
#include "voice/kokoro.h"
#include "voice/pipeline.h"
#include "zun_agent/ollama.h"
#include "zun_core/handoff.h"

namespace situation_room {
namespace {

// A command whose own work fails on the way (an exception) answers its own text, not the
// table's general one; what failed goes to standard error.
template <class F>
auto guarded(const char* failure, F&& f) -> decltype(f()) {
  // Only exceptions are replaced: an error that f returns as a result reaches the caller with its
  // own text. The return type is f's, so it must be constructible from core::fail.
  try {
    return f();
  } catch (...) {
    core::detail::report_exception("a room command");
    return core::fail(failure);
  }
}

// The agent's persona document and status, and its model service.
ChairServices chair_services(const std::shared_ptr<const zun_agent::Settings>& agent) {
  return {.persona = [] { return zun_core::persona_get(); },
          .agent_status = [agent]() -> core::Result<core::Json> { return core::Json(zun_agent::status(*agent)); },
          .ollama_base = agent->base_url};
}

}  // namespace

std::shared_ptr<Bridge> room_bridge(const shell::AppHandle& app, std::shared_ptr<const voice::Settings> voice) {
  // A static local is initialized once, even when two commands arrive together on different
  // threads, and if create throws, the next call tries again. The lambdas capture `app` and
  // `voice` by value because the bridge outlives this call.
  static const std::shared_ptr<Bridge> bridge = Bridge::create(
      {}, {.kokoro_ready = [] { return voice::kokoro_ready(); },
           .synthesize = [voice](std::string_view text) { return voice::situation_room_synthesize(*voice, text); },
           .stop_all = [] { voice::stop_all(); },
           .emit = [app](std::string_view event, const core::Json& payload) { app.emit(event, core::to_ordered(payload)); },
           .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }});
  return bridge;
}

std::vector<dispatch::Command> commands(std::shared_ptr<const zun_agent::Settings> agent) {
  using dispatch::arg;
  // `agent` is dereferenced here, so it must not be null. The handlers below capture it or `voice`
  // by value, since the rows outlive this function.
  const std::shared_ptr<const voice::Settings> voice = agent->voice;
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command(
      "situation_room_start",
      [voice](const core::Json& options, const shell::AppHandle& app) {
        // room_bridge is called inside the wrapper, so a failure to create the bridge also answers
        // with this command's text. Capturing by reference is enough for the inner lambda, which
        // runs before the handler returns.
        return guarded(kStartStopped, [&] { return room_start(*room_bridge(app, voice), options); });
      },
      arg<core::Json>("options"), dispatch::app_handle()));
  rows.push_back(dispatch::command(
      "situation_room_status",
      [voice](const shell::AppHandle& app) {
        return guarded(kStatusStopped, [&] { return room_status(*room_bridge(app, voice)); });
      },
      dispatch::app_handle()));
  rows.push_back(dispatch::command(
      "situation_room_control",
      [voice](const core::Json& request, const shell::AppHandle& app) {
        return guarded(kControlStopped, [&] { return room_control(*room_bridge(app, voice), request); });
      },
      arg<core::Json>("request"), dispatch::app_handle()));
  rows.push_back(dispatch::command(
      "situation_room_chair",
      [agent](const core::Json& transcript, const std::string& mode, const std::string& question, bool recap,
              const std::optional<core::Json>& zun) {
        return guarded(kChairStopped, [&] {
          return chair_turn({.transcript = transcript,
                             .mode = mode,
                             .question = question,
                             .recap = recap,
                             .zun = zun.value_or(core::Json(nullptr))},
                            chair_services(agent));
        });
      },
      arg<core::Json>("transcript"), arg<std::string>("mode"), arg<std::string>("question"), arg<bool>("recap"),
      arg<std::optional<core::Json>>("zun")));
  // These three rows have no wrapper, so an exception in them gets the table's general text.
  rows.push_back(dispatch::command("situation_room_store", &store_session, arg<core::Json>("session")));
  rows.push_back(dispatch::command("situation_room_history", &session_history));
  rows.push_back(dispatch::command("situation_room_realtime_presence", &realtime_presence));
  rows.push_back(dispatch::command(
      "situation_room_realtime_offer",
      [](const std::string& sdp, const std::string& model, bool paid) {
        return guarded(kRealtimeTaskFailed, [&] { return realtime_offer(sdp, model, paid); });
      },
      arg<std::string>("sdp"), arg<std::string>("model"), arg<bool>("paidConfirmed")));
  return rows;
}

}  // namespace situation_room
