#pragma once
// The agent's persona file and the hand-off of a request to the user's full agent in the
// Grok Bot app. No state is kept between calls.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "platform/clipboard.h"
#include "platform/link_handlers.h"
#include "platform/opener.h"

namespace zun_core {

// A larger persona file reads as null.
inline constexpr std::size_t kMaxPersonaBytes = 1024 * 1024;

inline constexpr const char* kHandoffScheme = "grokbot";
inline constexpr const char* kHandoffLinkBase = "grokbot://app/v1/agent?id=";

// zun_persona_get: zun/persona.local.json as parsed (any JSON kind), or null when it is
// missing, unreadable, too large or not JSON. Never fails.
core::Json persona_get();

// What the hand-off talks to; tests put fakes here.
struct HandoffServices {
  std::shared_ptr<platform::LinkHandlers> handlers = platform::default_link_handlers();
  std::shared_ptr<platform::Clipboard> clipboard = platform::default_clipboard();
  std::shared_ptr<platform::Opener> opener = platform::default_opener();
};

// Whether the hand-off app is there: a handler for grokbot: links is installed.
bool handoff_app_installed(const HandoffServices& services);

// The link that opens the agent `id`: every byte outside the URL unreserved set is
// percent-encoded, so an id cannot add parameters to the link.
std::string handoff_link(std::string_view id);

// zun_open_zun2: {open: true, url} once the link is opened; copyText, when not blank, is put
// on the clipboard first (failures there are ignored). Errors, in the order checked: the app
// missing, no "handoffAgentId" in the workspace, the link not opened.
core::Result<core::OrderedJson> open_zun2(const HandoffServices& services, const std::optional<std::string>& copy_text);

}  // namespace zun_core
