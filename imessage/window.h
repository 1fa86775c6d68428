#pragma once
// The caller check of the messages commands (and the WhatsApp view's): only the `main` web
// view showing one of the application's own pages may use them.

#include <memory>

#include "core/result.h"
#include "shell/window.h"

namespace imessage {

inline constexpr const char* kCannotVerifyWindow = "Cannot verify local Messages window";
inline constexpr const char* kNotLocalWindow = "Messages is available only in the local app window";

// Succeeds for the web view labelled "main" whose address is on the shell's own origin: its
// custom scheme with host "localhost", or http or https on "<scheme>.localhost" (any port,
// path, query or fragment). A view whose address cannot be read cannot be verified.
core::Status local_window(const std::shared_ptr<shell::WebView>& view);

}  // namespace imessage
