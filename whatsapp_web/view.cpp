/*
 * Runs the child web view through work posted to the main queue. ensure_view saves the settings
 * and makes a nonce under the state lock, prepares the store folders, creates the view on the
 * blank page, lets install add handler and script, and then navigates to WhatsApp Web. From there
 * the load hook reports pages to page_load, which resets the per-page state, ends a disconnect's
 * wait or hands back the settings call. The state lock is let go before a step is waited for,
 * since the hook takes it on the main thread.
 */
#include "whatsapp_web/view.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "core/files.h"
#include "core/random.h"
#include "url/url.h"
#include "whatsapp_web/bridge_script.h"
#include "whatsapp_web/intake.h"

namespace whatsapp_web {
namespace {

using shell::AppHandle;

constexpr std::string_view kNoncePlaceholder = "__NONCE__";

// The store's folders exist and are the user's alone.
bool private_folders(const std::filesystem::path& root, const shell::WebStore& store) {
  // The parent of store.data is the folder named by the UUID, so four folders end at mode 0700:
  // webkit-stores, the UUID folder, data and cache. The root's own mode is not changed here.
  if (!core::create_dirs(store.data, 0700) || !core::create_dirs(store.cache, 0700)) return false;
  // Folders made earlier, or by the web engine, may be more open.
  for (const auto& folder : {root / "webkit-stores", store.data.parent_path(), store.data, store.cache})
    if (::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

core::Status lay_out(const AppHandle& app, const shell::ViewBounds& bounds, bool visible) {
  // A view with an empty nonce is what a disconnect that stopped halfway leaves behind. Showing it
  // again would show a page whose bridge no longer counts.
  if (lock_state()->nonce.empty()) return core::fail(std::string(kDisconnectInterrupted));
  // One step: the view is never shown at its old place once the new one was asked for.
  if (!post(app, [app, bounds, visible] {
        // A failed placement skips the visibility change. Neither result reaches the caller:
        // success from lay_out means the work was queued, not that the view has moved.
        if (app.place_view(kViewLabel, bounds)) (void)app.show_view(kViewLabel, visible);
      }))
    return core::fail(std::string(kCannotLayOut));
  return {};
}

shell::ChildViewHandlers view_handlers(const AppHandle& app) {
  shell::ChildViewHandlers handlers;
  handlers.navigation = [](const shell::NavigationRequest& n) { return allow_navigation(n.url); };
  handlers.new_window = [](const shell::NavigationRequest&) {};  // refused: nothing opens
  handlers.load = [app](shell::LoadEvent event, const std::string& address) {
    // A commit changes nothing in the state, so it sends no status; a start and a finish do.
    if (event == shell::LoadEvent::committed) return;
    std::optional<std::string> call;
    {
      auto guard = lock_state();
      // The call is copied out so that the lock ends with this block, before anything is queued or
      // emitted.
      call = page_load(*guard, event, address);
    }
    // Nobody listens for the answer: the hook runs on the main thread, and waiting here would hold
    // up the queue that has to evaluate the call.
    if (call) (void)queue_settings(app, *call, std::nullopt);
    emit_status(app);
  };
  return handlers;
}

// Waits for a main-thread step's answer.
core::Status answer_of(core::Receiver<core::Status>& receiver, std::chrono::milliseconds wait,
                       std::string_view timed_out) {
  // A step that is too slow and a step that gave up without sending both end in the timed_out
  // text.
  auto answer = receiver.recv_for(wait);
  if (!answer) return core::fail(std::string(timed_out));
  return std::move(*answer);
}

}  // namespace

bool post(const AppHandle& app, std::function<void()> work) {
  // On false the work is destroyed unrun, with all it captured, and the caller has to report the
  // failure itself.
  if (app.main_queue().is_stopped()) return false;
  app.main_queue().post(std::move(work));
  return true;
}

core::Status check_supported() { return {}; }

std::string store_uuid(const std::array<std::uint8_t, kStoreIdSize>& id) {
  // Sixteen bytes give 32 digits, cut at 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12.
  const std::string hex = core::hex_lower(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

shell::WebStore store_of(const std::filesystem::path& data_dir, const std::array<std::uint8_t, kStoreIdSize>& id) {
  // The path depends on the folder and the id alone, so a view opened later with the same id gets
  // the same store.
  const auto folder = data_dir / "webkit-stores" / store_uuid(id);
  return {folder / "data", folder / "cache"};
}

std::string make_nonce() { return core::hex_lower(core::random_bytes(16)); }

std::string_view bridge_script() { return generated::kBridgeScript; }

std::string script_text(std::string_view nonce) {
  // Plain quotes are enough because make_nonce yields hexadecimal digits, which need no escaping.
  const std::string literal = fmt::format("\"{}\"", nonce);
  std::string text(bridge_script());
  // The search goes on behind the inserted literal, so inserted text is not scanned again. With a
  // 32-digit nonce the literal has 34 characters: after a hit at 100 the next search starts at
  // 134.
  for (auto at = text.find(kNoncePlaceholder); at != std::string::npos;
       at = text.find(kNoncePlaceholder, at + literal.size()))
    text.replace(at, kNoncePlaceholder.size(), literal);
  return text;
}

std::string settings_call(const State& state) {
  return fmt::format("window.__tolvekWhatsAppSettings?.({}, {}, {});", state.settings.previews_enabled,
                     state.settings.shabbat_hold, state.settings_revision);
}

bool allow_navigation(std::string_view address) {
  // Comparing the parsed form lets other spellings of the origin through, such as capitals or an
  // explicit :443, while about:blank must match as a whole, so about:blank#x is refused. An
  // address that does not parse is refused too.
  auto parsed = url::parse(address);
  if (!parsed) return false;
  return parsed->href() == kBlankAddress || parsed->origin() == kWhatsappOrigin;
}

std::optional<std::string> page_load(State& state, shell::LoadEvent event, std::string_view address) {
  // What the old page reported must not be shown for the new one. The nonce stays, because it
  // belongs to the view and its installed script, not to a page.
  if (event == shell::LoadEvent::started) {
    state.last_seen.reset();
    state.notice_window_start.reset();
    state.linked = false;
    state.unread = 0;
    return std::nullopt;
  }
  if (event != shell::LoadEvent::finished) return std::nullopt;
  if (state.disconnecting) {
    // The signal is taken out of the state before it is sent, so a second finished blank page
    // finds none. During a disconnect no page gets settings, not even one of WhatsApp Web.
    if (address == kBlankAddress && state.unload_signal) {
      core::Sender<void> signal = std::move(*state.unload_signal);
      state.unload_signal.reset();
      signal.send();
    }
    return std::nullopt;
  }
  auto parsed = url::parse(address);
  if (parsed && parsed->origin() == kWhatsappOrigin) return settings_call(state);
  return std::nullopt;
}

core::Status ensure_view(const AppHandle& app, const ViewSettings& settings, const shell::ViewBounds& bounds,
                         bool visible) {
  // This comes before a new nonce is made: the script already in the view carries the old one, and
  // the two must stay equal.
  if (app.get_webview(kViewLabel)) return lay_out(app, bounds, visible);
  TRY(check_supported());

  std::string script;
  std::array<std::uint8_t, kStoreIdSize> store_id{};
  {
    auto guard = lock_state();
    State& state = *guard;
    if (state.disconnecting) return core::fail(std::string(kDisconnectRunning));
    // The change is made on a copy and saved first; if the save fails, the settings in memory stay
    // as they were and no nonce is made.
    Settings next = state.settings;
    next.restore_session = true;
    TRY(save(state, next));
    state.settings = next;
    state.nonce = make_nonce();
    state.last_seen.reset();
    state.notice_window_start.reset();
    state.linked = false;
    state.unread = 0;
    // Built under the same lock as the nonce, so script and state agree.
    script = script_text(state.nonce);
    store_id = state.settings.store_id;
  }

  auto data_dir = app.app_config_dir();
  if (!data_dir) return core::fail(std::string(kCannotCreateView));
  const shell::WebStore store = store_of(*data_dir, store_id);
  if (!private_folders(*data_dir, store)) return core::fail(std::string(kCannotCreateView));
  if (!app.get_window("main")) return core::fail(std::string(kNoMainWindow));

  shell::ChildViewRequest request;
  request.label = std::string(kViewLabel);
  request.parent = "main";
  // Starting blank gives install time to put the bridge in before a WhatsApp page loads.
  request.url = std::string(kBlankAddress);
  request.bounds = bounds;
  // Made hidden from the start, so that a view restored at start-up never flashes up.
  request.visible = visible;
  request.store = store;
  request.user_agent = std::string(kUserAgent);
  request.handlers = view_handlers(app);
  // The posted work runs on copies of its captures; the shared pointer carries its result back.
  auto created = std::make_shared<bool>(false);
  const auto made = app.main_queue().post_and_wait(
      [app, request, created] { *created = app.create_child_view(request).has_value(); }, std::nullopt);
  // The status tells whether the work ran, the flag whether a view came of it.
  if (made != core::MainQueue::WaitStatus::done || !*created) return core::fail(std::string(kCannotCreateView));

  if (auto installed = install(app, settings, store, script); !installed) {
    // Waited for: the next attempt must find no view, not one without its bridge.
    (void)app.main_queue().post_and_wait([app] { (void)app.close_view(kViewLabel); }, std::nullopt);
    return installed;
  }
  if (!post(app, [app] { (void)app.navigate_view(kViewLabel, std::string(kWhatsappAddress)); }))
    return core::fail(std::string(kCannotLoad));
  emit_status(app);
  return {};
}

core::Status install(const AppHandle& app, const ViewSettings& settings, const shell::WebStore& store,
                     const std::string& script) {
  auto [sender, receiver] = core::oneshot<core::Status>();
  auto held = std::make_shared<core::Sender<core::Status>>(std::move(sender));
  // Captured by value, since the caller may time out and return before this runs.
  if (!post(app, [app, settings, store, script, held] {
        auto view = app.get_webview(kViewLabel);
        if (!view) return;  // gone: the sender goes unanswered
        auto used = app.view_store(kViewLabel);
        // The store is checked before the bridge goes in: no answer, no store or a different store
        // all end here.
        if (!used || !used->has_value() || **used != store) return held->send(core::fail(std::string(kWrongStore)));
        // A child view never has the command channel, so there is none to remove.
        if (!app.add_view_message_handler(kViewLabel, metadata_handler(app, settings, view)) ||
            !app.add_view_script(kViewLabel, {script, std::string(kWorld)}))
          return held->send(core::fail(std::string(kCannotInstall)));
        held->send(core::Status{});
      }))
    return core::fail(std::string(kCannotInstall));
  // Leaves the posted work as the sender's sole owner, so returning without an answer destroys the
  // sender instead of keeping it alive through the wait.
  held.reset();
  return answer_of(receiver, settings.install_wait, kInstallTimedOut);
}

core::Status detach(const AppHandle& app, const ViewSettings& settings) {
  auto [sender, receiver] = core::oneshot<core::Status>();
  auto held = std::make_shared<core::Sender<core::Status>>(std::move(sender));
  if (!post(app, [app, held] {
        if (!app.detach_view(kViewLabel)) return held->send(core::fail(std::string(kCannotDetach)));
        held->send(core::Status{});
      }))
    return core::fail(std::string(kCannotDetach));
  held.reset();
  return answer_of(receiver, settings.detach_wait, kDetachTimedOut);
}

core::Status clear_store(const AppHandle& app, const ViewSettings& settings,
                         const std::array<std::uint8_t, kStoreIdSize>& store_id) {
  TRY(check_supported());
  auto data_dir = app.app_config_dir();
  if (!data_dir) return core::fail(std::string(kCannotScheduleClear));
  auto [sender, receiver] = core::oneshot<core::Status>();
  auto held = std::make_shared<core::Sender<core::Status>>(std::move(sender));
  if (!post(app, [app, store = store_of(*data_dir, store_id), held] {
        // The callback keeps its own share of the sender, because the clearing may end after this
        // work has returned. A clearing that could not start is answered at once.
        auto started = app.clear_web_store(store, [held](core::Status cleared) { held->send(std::move(cleared)); });
        if (!started) held->send(std::move(started));
      }))
    return core::fail(std::string(kCannotScheduleClear));
  held.reset();
  // An engine that answers with an error has not confirmed the clearing either.
  if (!answer_of(receiver, settings.clear_wait, kClearNotConfirmed)) return core::fail(std::string(kClearNotConfirmed));
  return {};
}

core::Status queue_settings(const AppHandle& app, const std::string& call, std::optional<core::Sender<bool>> ack) {
  std::shared_ptr<core::Sender<bool>> held;
  // Shared between the posted work and its callback; null when the caller wants no answer.
  if (ack) held = std::make_shared<core::Sender<bool>>(std::move(*ack));
  // A view without a page of WhatsApp Web has no settings function: the call does nothing.
  if (!post(app, [app, call, held] {
        (void)app.evaluate_in_view(kViewLabel, std::string(kWorld), call, [held](bool ran) {
          if (held) held->send(ran);
        });
      }))
    return core::fail(std::string(kCannotApplySettings));
  return {};
}

core::Status apply_settings(const AppHandle& app, const ViewSettings& settings, const std::string& call) {
  auto [sender, receiver] = core::oneshot<bool>();
  TRY(queue_settings(app, call, std::move(sender)));
  // This waits for the main thread, so it must not be called on it. No answer in time, a call that
  // did not run and one that ran are told apart.
  auto answer = receiver.recv_for(settings.settings_wait);
  if (!answer) return core::fail(std::string(kSettingsTimedOut));
  if (!*answer) return core::fail(std::string(kSettingsRefused));
  return {};
}

}  // namespace whatsapp_web
