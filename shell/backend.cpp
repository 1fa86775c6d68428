#include "shell/backend.h"

namespace shell {

core::Status Backend::create_child(AppHandle&, WebView&, const ChildViewRequest&) { return core::fail(kNoChildViews); }
core::Status Backend::navigate_child(WebView&, const std::string&) { return core::fail(kNoChildViews); }
core::Status Backend::place_child(WebView&, const ViewBounds&) { return core::fail(kNoChildViews); }
core::Status Backend::show_child(WebView&, bool) { return core::fail(kNoChildViews); }
core::Status Backend::child_action(WebView&, ViewAction) { return core::fail(kNoChildViews); }
core::Result<ViewSnapshot> Backend::child_snapshot(WebView&) { return core::fail(kNoChildViews); }
core::Status Backend::close_child(WebView&) { return core::fail(kNoChildViews); }

}  // namespace shell
