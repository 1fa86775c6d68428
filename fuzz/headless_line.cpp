// A line of the headless page's input. The one-pass reading of a plain call must either leave
// the line to the full reading or read it exactly as that does: same id text, command,
// arguments, web view and origin, and a line the full reading takes as a call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "shell/headless/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto call = shell::headless::read_call(line);
  if (!call) return 0;
  auto parsed = core::parse_strict(line);
  if (!parsed || !parsed->is_object() || !core::only_keys(*parsed, {"id", "cmd", "args", "webview", "origin"}))
    std::abort();
  core::Json& j = *parsed;
  if (!j.contains("id") || !(j["id"].is_number() || j["id"].is_string())) std::abort();
  if (shell::headless::member_text(line, "id") != call->id) std::abort();
  if (!j.contains("cmd") || j["cmd"] != call->cmd) std::abort();
  if ((j.contains("args") ? j["args"] : core::Json::object()) != call->args) std::abort();
  for (const auto& [key, value] : {std::pair{"webview", &call->webview}, std::pair{"origin", &call->origin}}) {
    if (j.contains(key) != value->has_value()) std::abort();
    if (*value && (j[key] != **value || (*value)->empty())) std::abort();
  }
  return 0;
}
