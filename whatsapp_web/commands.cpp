/*
 * Carries out the commands with which the application's window drives the WhatsApp child view, and
 * lists them by name for dispatch. A command that changes something checks its caller, takes the
 * operation guard for its whole run, and locks the shared state inside that only for the parts
 * that read or edit it. Work on the view itself is handed over through post or the main queue. The
 * operation guard comes before the state lock throughout, and keeping that order avoids a
 * deadlock.
 */
#include "whatsapp_web/commands.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "imessage/window.h"
#include "whatsapp_web/state.h"

namespace shell {

// Checks the shape only. An array 0, 0, 0, 1 is read without complaint and refused later by
// checked(), with the plain bounds message instead of an argument error.
core::Result<whatsapp_web::WhatsappBounds> FromJson<whatsapp_web::WhatsappBounds>::read(const core::Json& v) {
  const auto r = TRY(read_rectangle(v, "struct WhatsappBounds", true));
  return whatsapp_web::WhatsappBounds{r[0], r[1], r[2], r[3]};
}

}  // namespace shell

namespace whatsapp_web {
namespace {

using shell::AppHandle;
using WebViewPtr = std::shared_ptr<shell::WebView>;
using StatusResult = core::Result<core::OrderedJson>;

constexpr double kLargest = 20000;

core::OrderedJson current_status() { return to_json(status_inner()); }

shell::ViewBounds view_bounds(const WhatsappBounds& b) { return {b.x, b.y, b.width, b.height}; }

core::Result<shell::ViewBounds> checked(const WhatsappBounds& bounds) {
  if (!valid_bounds(bounds)) return core::fail(std::string(kInvalidBounds));
  return view_bounds(bounds);
}

// operation(), for the whole of a command's work; unusable for good once a holder failed in it.
core::Result<core::PoisonMutex<std::monostate>::Guard> take_operation() {
  auto guard = operation().lock();
  if (!guard) return core::fail(std::string(kControlsUnavailable));
  return std::move(*guard);
}

bool view_exists(const AppHandle& app) { return app.get_webview(kViewLabel) != nullptr; }

// Saves the settings as `change` leaves them and raises the revision: the page's settings call
// of the new values. A failed save changes nothing.
core::Result<std::string> change_settings(const std::function<void(Settings&)>& change) {
  // The lock is held from the copy to the settings call, so no other change can slip in and the
  // call carries the revision that belongs to its values.
  auto state = lock_state();
  Settings next = state->settings;
  change(next);
  // Saved before memory is touched: on an error TRY leaves here with the old settings and revision
  // in place.
  TRY(save(*state, next));
  state->settings = next;
  // Goes up after each successful save, even when the new value equals the old one.
  ++state->settings_revision;
  return settings_call(*state);
}

StatusResult whatsapp_web_status(const WebViewPtr& caller, const AppHandle& app) {
  TRY(imessage::local_window(caller));
  emit_status(app);  // a poll also pushes a changed status
  return current_status();
}

StatusResult whatsapp_web_open(const ViewSettings& settings, const WebViewPtr& caller, const AppHandle& app,
                               const std::optional<WhatsappBounds>& bounds) {
  TRY(imessage::local_window(caller));
  // Checked before the guard is taken, so a bad rectangle is refused without waiting for a running
  // command. Without bounds the view gets the default place.
  const shell::ViewBounds place = bounds ? TRY(checked(*bounds)) : kDefaultBounds;
  auto op = TRY(take_operation());
  // The command that sets the hold needs the same guard, so it cannot turn the hold on between
  // this test and ensure_view. The state lock itself ends with the condition.
  if (lock_state()->settings.shabbat_hold) return core::fail(std::string(kPausedForShabbat));
  TRY(ensure_view(app, settings, place, true));
  return current_status();
}

StatusResult whatsapp_web_layout(const WebViewPtr& caller, const AppHandle& app, const WhatsappBounds& bounds,
                                 bool visible) {
  TRY(imessage::local_window(caller));
  const shell::ViewBounds place = TRY(checked(bounds));
  auto op = TRY(take_operation());
  const bool hold = lock_state()->settings.shabbat_hold;
  // Comes after the bounds check: a bad rectangle is reported as such even when there is no view.
  if (!view_exists(app)) return core::fail(std::string(kOpenFirst));
  // While the hold is on the view stays hidden, whatever the front end asks.
  if (!post(app, [app, place, show = visible && !hold] {
        // Placed before it is shown, so it does not appear in its old rectangle. If placing fails,
        // its visibility is left alone.
        if (app.place_view(kViewLabel, place)) (void)app.show_view(kViewLabel, show);
      }))
    return core::fail(std::string(kCannotLayOut));
  return current_status();
}

StatusResult whatsapp_web_reload(const WebViewPtr& caller, const AppHandle& app) {
  TRY(imessage::local_window(caller));
  auto op = TRY(take_operation());
  {
    auto state = lock_state();
    if (state->settings.shabbat_hold) return core::fail(std::string(kPausedForShabbat));
    // Cleared before the reload is posted, so that what the fresh page reports is not wiped
    // afterwards.
    state->last_seen.reset();
    state->linked = false;
    state->unread = 0;
  }
  // Having no view is no error here, unlike in layout: the state is reset and the status returned.
  if (view_exists(app) && !post(app, [app] { (void)app.view_action(kViewLabel, shell::ViewAction::reload); }))
    return core::fail(std::string(kCannotReload));
  emit_status(app);
  return current_status();
}

// Unloads the view to about:blank, detaches its bridge and closes it; nothing to do without one.
core::Status unload_and_close(const AppHandle& app, const ViewSettings& settings) {
  if (!view_exists(app)) return {};
  auto [signal, unloaded] = core::oneshot<void>();
  // Stored before the navigation is posted; otherwise the blank page could load with no signal to
  // fire, and the wait would run out.
  lock_state()->unload_signal = std::move(signal);
  core::Status outcome;
  if (!post(app, [app] { (void)app.navigate_view(kViewLabel, std::string(kBlankAddress)); }))
    outcome = core::fail(std::string(kCannotUnload));
  else if (!unloaded.recv_for(settings.unload_wait))
    outcome = core::fail(std::string(kUnloadNotConfirmed));
  {
    // Declared before `state` because locals are destroyed in reverse order.
    std::optional<core::Sender<void>> unused;  // goes after the lock is released
    auto state = lock_state();
    unused = std::move(state->unload_signal);
    // Moving out of an optional leaves it holding a moved-from value; the reset makes it empty.
    // This happens after a timeout too, so no signal of this attempt stays behind for a later one.
    state->unload_signal.reset();
  }
  // Returned only now, so that the signal is taken back on failure as well.
  TRY(outcome);
  TRY(detach(app, settings));
  // Waited for, so that every later command finds no view.
  auto closed = std::make_shared<bool>(false);
  // The flag is shared with the task, so it stays valid for whichever of the two ends last.
  const auto asked =
      app.main_queue().post_and_wait([app, closed] { *closed = app.close_view(kViewLabel).has_value(); }, std::nullopt);
  // Both must hold: the task ran, and the close it asked for succeeded.
  if (asked != core::MainQueue::WaitStatus::done || !*closed) return core::fail(std::string(kCannotClose));
  return {};
}

StatusResult whatsapp_web_disconnect(const ViewSettings& settings, const WebViewPtr& caller, const AppHandle& app) {
  TRY(imessage::local_window(caller));
  auto op = TRY(take_operation());
  std::array<std::uint8_t, kStoreIdSize> store_id{};
  {
    auto state = lock_state();
    state->nonce.clear();  // from here on every bridge message is dropped
    state->last_seen.reset();
    state->linked = false;
    state->unread = 0;
    state->disconnecting = true;
    store_id = state->settings.store_id;
  }
  // Each step runs only if the one before succeeded: the store is not cleared while a view may
  // still use it, and the flags are not reset while the store may still hold a session. Failures
  // are kept in `outcome` rather than returned, so the code below always gets to end the
  // disconnecting state.
  core::Status outcome = unload_and_close(app, settings);
  if (outcome) outcome = clear_store(app, settings, store_id);
  if (outcome) {
    auto state = lock_state();
    // Starts from the current settings, so previews, the hold and the store id survive a
    // disconnect. The revision stays as it is, since the page's settings call carries neither of
    // these two flags.
    Settings next = state->settings;
    next.ever_linked = false;
    next.restore_session = false;
    outcome = save(*state, next);
    if (outcome) state->settings = next;
  }
  lock_state()->disconnecting = false;
  // Sent before a failure is returned, so the front end also learns how a failed disconnect left
  // things.
  emit_status(app);
  TRY(outcome);
  return current_status();
}

StatusResult whatsapp_web_set_previews(const ViewSettings& settings, const WebViewPtr& caller, const AppHandle& app,
                                       bool enabled) {
  TRY(imessage::local_window(caller));
  auto op = TRY(take_operation());
  // Saved first, then passed to an open view. Without a view the saved value is all that is
  // needed, as a view gets the settings when it loads.
  const std::string call = TRY(change_settings([enabled](Settings& s) { s.previews_enabled = enabled; }));
  if (view_exists(app)) TRY(apply_settings(app, settings, call));
  emit_status(app);
  return current_status();
}

core::Result<bool> whatsapp_web_set_shabbat_hold(const ViewSettings& settings, const WebViewPtr& caller,
                                                 const AppHandle& app, bool hold) {
  TRY(imessage::local_window(caller));
  auto op = TRY(take_operation());
  const std::string call = TRY(change_settings([hold](Settings& s) { s.shabbat_hold = hold; }));
  if (view_exists(app)) {
    TRY(apply_settings(app, settings, call));
    // Turning the hold off shows nothing: the front end's next layout does.
    if (hold && !post(app, [app] { (void)app.show_view(kViewLabel, false); }))
      return core::fail(std::string(kCannotHide));
  }
  emit_status(app);
  return true;
}

// Answers a constant, so it needs neither the guard nor the state.
core::Result<core::OrderedJson> whatsapp_web_inbox(const WebViewPtr& caller) {
  TRY(imessage::local_window(caller));
  core::OrderedJson inbox;
  inbox["chats"] = core::OrderedJson::array();
  inbox["limited"] = true;
  return inbox;
}

core::Result<core::OrderedJson> whatsapp_web_messages(const WebViewPtr& caller) {
  TRY(imessage::local_window(caller));
  return core::OrderedJson::array();
}

}  // namespace

// Each number is judged alone, not the sum: x = 20000 with width = 20000 passes, while a width of
// 0.5 fails.
bool valid_bounds(const WhatsappBounds& b) {
  for (double v : {b.x, b.y, b.width, b.height})
    if (!std::isfinite(v)) return false;
  return b.x >= 0 && b.x <= kLargest && b.y >= 0 && b.y <= kLargest && b.width >= 1 && b.width <= kLargest &&
         b.height >= 1 && b.height <= kLargest;
}

std::vector<dispatch::Command> commands(ViewSettings settings) {
  using dispatch::arg;
  // The handlers outlive this call, so they share one constant copy of the settings instead of
  // referring to the parameter.
  auto s = std::make_shared<const ViewSettings>(std::move(settings));
  // These two are supplied by dispatch, not read from the request's arguments as the arg<...>
  // entries are.
  const auto caller = dispatch::calling_webview();
  const auto app = dispatch::app_handle();
  std::vector<dispatch::Command> rows;
  rows.push_back(dispatch::command("whatsapp_web_status", &whatsapp_web_status, caller, app));
  // The optional type lets a caller leave out "bounds" or send null; layout takes the plain type
  // and so requires them.
  rows.push_back(dispatch::command(
      "whatsapp_web_open",
      [s](const WebViewPtr& c, const AppHandle& a, const std::optional<WhatsappBounds>& bounds) {
        return whatsapp_web_open(*s, c, a, bounds);
      },
      caller, app, arg<std::optional<WhatsappBounds>>("bounds")));
  // Same work as open but without a "bounds" argument, so a new view starts in the default place.
  rows.push_back(dispatch::command(
      "whatsapp_web_link",
      [s](const WebViewPtr& c, const AppHandle& a) { return whatsapp_web_open(*s, c, a, std::nullopt); }, caller,
      app));
  rows.push_back(dispatch::command("whatsapp_web_layout", &whatsapp_web_layout, caller, app,
                                   arg<WhatsappBounds>("bounds"), arg<bool>("visible")));
  rows.push_back(dispatch::command("whatsapp_web_reload", &whatsapp_web_reload, caller, app));
  rows.push_back(dispatch::command(
      "whatsapp_web_disconnect",
      [s](const WebViewPtr& c, const AppHandle& a) { return whatsapp_web_disconnect(*s, c, a); }, caller, app));
  rows.push_back(dispatch::command(
      "whatsapp_web_set_previews",
      [s](const WebViewPtr& c, const AppHandle& a, bool enabled) { return whatsapp_web_set_previews(*s, c, a, enabled); },
      caller, app, arg<bool>("enabled")));
  rows.push_back(dispatch::command(
      "whatsapp_web_set_shabbat_hold",
      [s](const WebViewPtr& c, const AppHandle& a, bool hold) { return whatsapp_web_set_shabbat_hold(*s, c, a, hold); },
      caller, app, arg<bool>("hold")));
  rows.push_back(dispatch::command("whatsapp_web_inbox", &whatsapp_web_inbox, caller));
  rows.push_back(dispatch::command("whatsapp_web_messages", &whatsapp_web_messages, caller));
  return rows;
}

}  // namespace whatsapp_web
