/*
 * Gives the answers of a window backend that has no child web views: each operation here fails at
 * once with kNoChildViews and touches neither the view nor its other arguments. As they are
 * defaults and not pure virtuals, a backend without child views compiles and runs with none of
 * them overridden.
 */
#include "shell/backend.h"

namespace shell {

core::Status Backend::create_child(AppHandle&, WebView&, const ChildViewRequest&) { return core::fail(kNoChildViews); }
core::Status Backend::navigate_child(WebView&, const std::string&) { return core::fail(kNoChildViews); }
core::Status Backend::place_child(WebView&, const ViewBounds&) { return core::fail(kNoChildViews); }
core::Status Backend::show_child(WebView&, bool) { return core::fail(kNoChildViews); }
core::Status Backend::child_action(WebView&, ViewAction) { return core::fail(kNoChildViews); }
core::Result<ViewSnapshot> Backend::child_snapshot(WebView&) { return core::fail(kNoChildViews); }
core::Status Backend::close_child(WebView&) { return core::fail(kNoChildViews); }
core::Result<std::optional<WebStore>> Backend::child_store(WebView&) { return core::fail(kNoChildViews); }
core::Status Backend::add_child_script(WebView&, const UserScript&) { return core::fail(kNoChildViews); }
core::Status Backend::add_message_handler(WebView&, const MessageHandler&) { return core::fail(kNoChildViews); }
// `done` is dropped without being called: the failed status is the whole answer, so a caller must
// not wait for the callback.
core::Status Backend::evaluate_in_child(WebView&, const std::string&, const std::string&, std::function<void(bool)>) {
  return core::fail(kNoChildViews);
}
core::Status Backend::detach_child(WebView&) { return core::fail(kNoChildViews); }
core::Status Backend::clear_store(const WebStore&, std::function<void(core::Status)>) {
  return core::fail(kNoChildViews);
}

}  // namespace shell
