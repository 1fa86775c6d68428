#pragma once
// Opening links outside the program: which addresses the shell's "plugin:shell|open" hands to
// the desktop's default handler, and the script that routes link clicks there.

#include <string_view>

namespace config {

// True when `address` matches ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ with Unicode-aware
// \w. Invalid UTF-8, an embedded NUL (the address goes on to C interfaces, which would
// cut it short of what was checked) and a match that hits the matcher's limits are refused.
bool shell_open_allowed(std::string_view address);

// Injected into every page of the program: a click on a link whose target is "_blank" and
// whose address begins with "http://", "https://", "mailto:" or "tel:" is cancelled and the
// address is passed to window.__TOLVEKOS__.invoke("plugin:shell|open", {path: address}).
// Clicks the page already cancelled are left alone.
std::string_view link_click_script();

}  // namespace config
