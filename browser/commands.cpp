/*
 * Turns calls from the "main" web view into work on browser panes, which are child web views
 * labelled with a prefix and the tab's id. A handler checks its caller first, then its arguments,
 * and touches a pane only on the main thread: on_main waits for the result, while post returns
 * once the work is queued. Opening and navigating record the admitted address before the load is
 * asked for, and closing forgets it. The table built at the end ties command names to handlers and
 * shares one Settings among those that need it.
 */
#include "browser/commands.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "browser/policy.h"
#include "core/tasks.h"

namespace shell {

core::Result<browser::BrowserBounds> FromJson<browser::BrowserBounds>::read(const core::Json& v) {
  // Only reads the four numbers, in the order of the struct's fields; the handlers apply the size
  // limits later through check_bounds.
  const auto r = TRY(read_rectangle(v, "struct BrowserBounds", false));
  return browser::BrowserBounds{r[0], r[1], r[2], r[3]};
}

}  // namespace shell

namespace browser {
namespace {

using dispatch::arg;
using shell::AppHandle;
using WebViewPtr = std::shared_ptr<shell::WebView>;

// Counted in bytes without the label prefix: an id of 80 passes, one of 81 is refused.
constexpr std::size_t kLongestId = 80;
constexpr double kLargestSide = 20000;
// The window shell's text when its main thread takes no more work.
constexpr std::string_view kShellEnded = "the application has ended";

// A missing caller is refused like a wrong one. A pane cannot pass under its own label, as its
// prefix and id would have to spell "main".
core::Status caller_check(const WebViewPtr& caller) {
  if (!caller || caller->label() != "main") return core::fail(std::string(kNotMainApp));
  return {};
}

// Checks the spelling only, not whether such a pane is open; that is tab's part. The ranges are
// written out so that the locale has no say: "tab-1" passes, "tab_1" and an empty id fail.
core::Result<std::string> tab_label(std::string_view id) {
  if (id.empty() || id.size() > kLongestId) return core::fail(std::string(kInvalidTab));
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return core::fail(std::string(kInvalidTab));
  return std::string(kPaneLabelPrefix) + std::string(id);
}

// The label of the open pane `id`.
core::Result<std::string> tab(const AppHandle& app, std::string_view id) {
  // A malformed id and a closed pane give different errors. Success holds only for this moment:
  // the pane can still close before work queued for it runs, so that work has to cope with a
  // missing view.
  std::string label = TRY(tab_label(id));
  auto view = app.get_webview(label);
  if (!view || !view->child()) return core::fail(std::string(kTabClosed));
  return label;
}

core::Status check_bounds(const BrowserBounds& bounds) {
  if (!valid_bounds(bounds)) return core::fail(std::string(kInvalidBounds));
  return {};
}

shell::ViewBounds view_bounds(const BrowserBounds& b) { return {b.x, b.y, b.width, b.height}; }

// Hands `work` to the main thread without waiting for it.
core::Status post(const AppHandle& app, std::function<void()> work) {
  // Success means the work was queued, not that it succeeded; whatever the work itself returns is
  // lost to the caller.
  if (app.main_queue().is_stopped()) return core::fail(std::string(kShellEnded));
  app.main_queue().post(std::move(work));
  return {};
}

// Runs `work` on the main thread and waits for its answer, however long it takes.
template <class T>
core::Result<T> on_main(const AppHandle& app, std::function<core::Result<T>()> work) {
  // The slot is shared with the queued task, so it lives as long as either side needs it. It stays
  // empty if the work never ran, which is reported as the application having ended.
  auto answer = std::make_shared<std::optional<core::Result<T>>>();
  const auto status = app.main_queue().post_and_wait([answer, work] { answer->emplace(work()); }, std::nullopt);
  if (status != core::MainQueue::WaitStatus::done || !answer->has_value()) return core::fail(std::string(kShellEnded));
  return std::move(**answer);
}

core::Result<std::string> pane_address(const AppHandle& app, const std::string& label) {
  // A failed snapshot comes back through the same Result as a stopped queue, so callers see one
  // error path.
  return on_main<std::string>(app, [app, label]() -> core::Result<std::string> {
    return TRY(app.view_snapshot(label)).url;
  });
}

core::Status browser_open(const Settings& settings, const WebViewPtr& caller, const AppHandle& app,
                          const std::string& id, const std::string& address, const BrowserBounds& bounds) {
  TRY(caller_check(caller));
  const std::string label = TRY(tab_label(id));
  const url::Url admitted = TRY(remote_url(address));
  TRY(check_bounds(bounds));
  // Opening a pane that is already open succeeds and leaves its address and place alone. The
  // arguments were checked before this, so a bad address fails even then.
  if (app.get_webview(label)) return {};
  if (!app.get_window("main")) return core::fail(std::string(kNoMainWindow));

  const std::string href = admitted.href();
  // Recorded before the pane exists, so the record is in place when the first load starts. The
  // request below uses the same normalised text, so the two agree exactly.
  allow_explicit_navigation(id, href);
  shell::ChildViewRequest request;
  request.label = label;
  request.parent = "main";
  request.url = href;
  request.bounds = view_bounds(bounds);
  request.scripts.push_back({std::string(link_script())});
  request.handlers = pane_handlers(app, id, settings.launcher);
  // Waited for, so that a failed creation reaches the caller and a successful return means the
  // pane exists.
  TRY(on_main<std::monostate>(app, [app, request]() -> core::Result<std::monostate> {
    // A second open of the same pane that got here first leaves that pane as it is.
    if (app.get_webview(request.label)) return std::monostate{};
    TRY(app.create_child_view(request));
    return std::monostate{};
  }));
  return {};
}

core::Status browser_navigate(const WebViewPtr& caller, const AppHandle& app, const std::string& id,
                              const std::string& address) {
  TRY(caller_check(caller));
  const std::string label = TRY(tab(app, id));
  const std::string href = TRY(remote_url(address)).href();
  // Has to come before the post, since the main thread may start the navigation at once.
  allow_explicit_navigation(id, href);
  // Not waited for: the pane's handler decides whether it loads, and a pane closed meanwhile
  // has nothing to load.
  return post(app, [app, label, href] { (void)app.navigate_view(label, href); });
}

core::Status browser_layout(const WebViewPtr& caller, const AppHandle& app, const std::string& id,
                            const BrowserBounds& bounds, bool visible) {
  TRY(caller_check(caller));
  // Checked even when the pane is to be hidden, so visible=false still needs a valid rectangle of
  // at least 1 by 1.
  TRY(check_bounds(bounds));
  const std::string label = TRY(tab(app, id));
  // One step: a pane is never shown at its old place after the new one was asked for.
  return post(app, [app, label, place = view_bounds(bounds), visible] {
    // If placing fails, the visibility is left as it was.
    if (app.place_view(label, place)) (void)app.show_view(label, visible);
  });
}

core::Status browser_close(const WebViewPtr& caller, const AppHandle& app, const std::string& id) {
  TRY(caller_check(caller));
  // Uses tab_label rather than tab, so closing a pane that is not open succeeds.
  const std::string label = TRY(tab_label(id));
  if (auto view = app.get_webview(label); view && view->child()) {
    // Waited for, so that the pane is gone for every call that comes after.
    TRY(on_main<std::monostate>(app, [app, label]() -> core::Result<std::monostate> {
      // Another close may have got here between the check above and this task; the pane is gone,
      // which is what was asked for.
      if (!app.get_webview(label)) return std::monostate{};
      TRY(app.close_view(label));
      return std::monostate{};
    }));
  }
  // Also reached when no pane was open, which clears the record of an open that failed after
  // noting its address. A failed close returns earlier and keeps the record.
  forget_explicit_navigation(id);
  return {};
}

core::Result<core::OrderedJson> browser_status(const Settings& settings, const WebViewPtr& caller,
                                               const AppHandle& app, const std::string& id) {
  TRY(caller_check(caller));
  const std::string label = TRY(tab(app, id));
  // This first visit to the main thread reads the address and waits without a limit; status_wait
  // below covers only the second visit, which collects the other fields.
  const std::string address = public_url(TRY(pane_address(app, label)));

  auto [sender, receiver] = core::oneshot<core::OrderedJson>();
  // std::function copies what it holds, so the sender sits behind a shared pointer that can be
  // copied with the task.
  auto held = std::make_shared<core::Sender<core::OrderedJson>>(std::move(sender));
  TRY(post(app, [app, label, address, held] {
    auto shown = app.view_snapshot(label);
    if (!shown) return;  // the sender goes with this task, unanswered
    core::OrderedJson status;
    status["url"] = address;
    status["title"] = public_title(shown->title, address);
    status["canGoBack"] = shown->can_go_back;
    status["canGoForward"] = shown->can_go_forward;
    status["loading"] = shown->loading;
    held->send(std::move(status));
  }));
  // Leaves the task as the sender's only owner. If the task ends without answering, the sender is
  // destroyed and the wait below ends at once; with this share kept, it would run to the time
  // limit.
  held.reset();
  auto answer = receiver.recv_for(settings.status_wait);
  if (answer) return std::move(*answer);
  // A timeout means the task had not answered in time; otherwise the sender was dropped, for
  // instance because the snapshot failed.
  if (answer.status == core::RecvStatus::timeout) return core::fail(std::string(kStatusTimedOut));
  return core::fail(std::string(kStatusDropped));
}

core::Status browser_action(const WebViewPtr& caller, const AppHandle& app, const std::string& id,
                            const std::string& action) {
  TRY(caller_check(caller));
  const std::string label = TRY(tab(app, id));
  std::optional<shell::ViewAction> what;
  // Names match exactly, so "Back" or an empty action leaves `what` unset and is refused before
  // anything is posted.
  if (action == "back") what = shell::ViewAction::back;
  if (action == "forward") what = shell::ViewAction::forward;
  if (action == "stop") what = shell::ViewAction::stop;
  if (action == "reload") what = shell::ViewAction::reload;
  if (!what) return core::fail(std::string(kUnknownAction));
  // Not waited for, as a toolbar button is not; a pane closed meanwhile has nothing to do.
  return post(app, [app, label, act = *what] { (void)app.view_action(label, act); });
}

core::Status browser_open_current_external(const Settings& settings, const WebViewPtr& caller, const AppHandle& app,
                                           const std::string& id) {
  TRY(caller_check(caller));
  const std::string label = TRY(tab(app, id));
  auto address = pane_address(app, label);
  // Replaces the underlying error, whether a failed snapshot or a stopped queue, with one text.
  if (!address) return core::fail(std::string(kCannotReadAddress));
  // The pane may have moved on since it was opened, so its current address has to be admitted
  // afresh before it leaves the program.
  const url::Url admitted = TRY(remote_url(*address));
  return open_external(*settings.launcher, admitted.href(), true);
}

// Takes the address from the caller, so it needs no open pane and no main thread.
core::Status browser_open_chrome(const Settings& settings, const WebViewPtr& caller, const std::string& address) {
  TRY(caller_check(caller));
  const url::Url admitted = TRY(remote_url(address));
  return open_external(*settings.launcher, admitted.href(), true);
}

// Takes no tab id: the choice is not tied to one pane.
core::Status browser_set_link_policy(const WebViewPtr& caller, bool internal) {
  TRY(caller_check(caller));
  set_internal_links(internal);
  return {};
}

}  // namespace

bool valid_bounds(const BrowserBounds& b) {
  // x and y have no upper limit below, so without this test an infinite position would pass. Width
  // and height run from 1 to 20000 inclusive: 0.5 and 20000.5 are both refused.
  for (double v : {b.x, b.y, b.width, b.height})
    if (!std::isfinite(v)) return false;
  return b.x >= 0 && b.y >= 0 && b.width >= 1 && b.width <= kLargestSide && b.height >= 1 &&
         b.height <= kLargestSide;
}

std::vector<dispatch::Command> commands(Settings settings) {
  // The lambdas below each hold a share, so the settings live as long as any command that uses
  // them.
  auto s = std::make_shared<const Settings>(std::move(settings));
  const auto caller = dispatch::calling_webview();
  const auto app = dispatch::app_handle();
  std::vector<dispatch::Command> rows;
  // The sources after the function fill its parameters in order, so both lists must change
  // together. The lambda puts the settings in front, as they do not come from the call.
  rows.push_back(dispatch::command(
      "browser_open",
      [s](const WebViewPtr& c, const AppHandle& a, const std::string& id, const std::string& url,
          const BrowserBounds& bounds) { return browser_open(*s, c, a, id, url, bounds); },
      caller, app, arg<std::string>("id"), arg<std::string>("url"), arg<BrowserBounds>("bounds")));
  // Handlers that need no settings are passed directly.
  rows.push_back(dispatch::command("browser_navigate", &browser_navigate, caller, app, arg<std::string>("id"),
                                   arg<std::string>("url")));
  rows.push_back(dispatch::command("browser_layout", &browser_layout, caller, app, arg<std::string>("id"),
                                   arg<BrowserBounds>("bounds"), arg<bool>("visible")));
  rows.push_back(dispatch::command("browser_close", &browser_close, caller, app, arg<std::string>("id")));
  rows.push_back(dispatch::command(
      "browser_status",
      [s](const WebViewPtr& c, const AppHandle& a, const std::string& id) { return browser_status(*s, c, a, id); },
      caller, app, arg<std::string>("id")));
  rows.push_back(dispatch::command("browser_action", &browser_action, caller, app, arg<std::string>("id"),
                                   arg<std::string>("action")));
  rows.push_back(dispatch::command(
      "browser_open_current_external",
      [s](const WebViewPtr& c, const AppHandle& a, const std::string& id) {
        return browser_open_current_external(*s, c, a, id);
      },
      caller, app, arg<std::string>("id")));
  rows.push_back(dispatch::command(
      "browser_open_chrome",
      [s](const WebViewPtr& c, const std::string& url) { return browser_open_chrome(*s, c, url); }, caller,
      arg<std::string>("url")));
  rows.push_back(dispatch::command("browser_set_link_policy", &browser_set_link_policy, caller,
                                   arg<bool>("internal")));
  return rows;
}

}  // namespace browser
