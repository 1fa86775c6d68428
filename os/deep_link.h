#pragma once
// The deep-link hand-over. Links of the edition's scheme wait in one process-wide slot until
// the front end takes them; a newer link replaces one nobody took (there is no queue).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shell/app.h"

namespace os {

inline constexpr const char* kDeepLinkEvent = "qv-deeplink";

// Any thread. Stores the link's normalized URL text when the main edition accepts it,
// replacing what is there; drops it otherwise.
void set_pending_link(std::string_view link);

// Any thread. The pending link, leaving the slot empty.
std::optional<std::string> take_pending_link();

// The listener of "deep-link://new-url": `payload` is a JSON array of URL texts; only the
// first counts. An accepted link is stored, the window "main" (when there is one) shown,
// unminimized and focused (outcomes ignored, not waited for), and qv-deeplink raised.
void handle_deep_link(const shell::AppHandle& app, const core::OrderedJson& payload);

}  // namespace os
