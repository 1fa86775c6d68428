#pragma once
// One turn of the local agent: the conversation goes to the model's chat endpoint, the reply
// streams back piece by piece (as events when the call names a stream), is cut into sentences
// that are spoken while the model still writes, and comes back with the model's tool calls
// (never run here) and timings.

#include <functional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "zun_agent/settings.h"

namespace zun_agent {

// Sends one event to the front end: "zun-token" {id, delta}, "zun-speaking" {}.
using Emit = std::function<void(std::string_view event, core::OrderedJson payload)>;

// zun_chat_speak's work, `args` as the front end sent it (a member of the wrong type counts as
// missing): the turn result {text, toolCalls, timings, cancelled, speechOk}, the capabilities
// record {model, vision, tools, capabilities} with capabilitiesOnly, or an error text whose
// prefix ("ollama-down: ", "model-missing: ", "vision-unavailable: ", "ollama-error ") the
// front end acts on. Blocks for the whole turn, the speaking of the reply included.
core::Result<core::OrderedJson> chat_speak_blocking(const Settings& settings, const Emit& emit, const core::Json& args);

}  // namespace zun_agent
