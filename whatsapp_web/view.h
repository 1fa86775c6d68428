#pragma once
// The WhatsApp view: one child web view of "main", labelled "whatsapp-web", with a website data
// store of its own (folders webkit-stores/<storeId as a UUID>/data and .../cache of the data
// folder, mode 0700), that may show only about:blank and the WhatsApp Web origin and opens no
// window. Into every page the bridge script (bridge.js) goes, in the world
// "TolvekWhatsAppMetadata", whose handler "tolvekWhatsAppMetadata" alone hears it (intake.h).
//
// Every change of the view is work handed to the main thread; the caller waits for its answer
// on a one-shot channel with the wait of ViewSettings, holding operation() and never state().
// The page-load hook and the message handler run on the main thread and take state() only.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/tasks.h"
#include "platform/notifications.h"
#include "shell/app.h"
#include "whatsapp_web/settings.h"
#include "whatsapp_web/state.h"

namespace whatsapp_web {

inline constexpr std::string_view kViewLabel = "whatsapp-web";
inline constexpr std::string_view kBlankAddress = "about:blank";
inline constexpr std::string_view kWhatsappOrigin = "https://web.whatsapp.com";
inline constexpr std::string_view kWhatsappHost = "web.whatsapp.com";
inline constexpr std::string_view kWhatsappAddress = "https://web.whatsapp.com/";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.2 "
    "Safari/605.1.15";
inline constexpr std::string_view kWorld = "TolvekWhatsAppMetadata";
inline constexpr std::string_view kHandlerName = "tolvekWhatsAppMetadata";
inline constexpr shell::ViewBounds kDefaultBounds{0, 0, 1000, 700};

inline constexpr std::string_view kDisconnectInterrupted =
    "WhatsApp disconnect was interrupted; retry Disconnect before reconnecting";
inline constexpr std::string_view kDisconnectRunning = "WhatsApp disconnect is in progress";
inline constexpr std::string_view kNoMainWindow = "Main window is unavailable";
inline constexpr std::string_view kCannotCreateView = "Cannot create WhatsApp child webview";
inline constexpr std::string_view kCannotInstall = "Cannot install private WhatsApp bridge";
inline constexpr std::string_view kWrongStore = "WebKit did not select the isolated WhatsApp store";
inline constexpr std::string_view kInstallTimedOut = "WhatsApp bridge installation timed out";
inline constexpr std::string_view kCannotHide = "Cannot hide WhatsApp";
inline constexpr std::string_view kCannotLoad = "Cannot load WhatsApp";
inline constexpr std::string_view kCannotLayOut = "Cannot lay out WhatsApp";
inline constexpr std::string_view kCannotChangeVisibility = "Cannot change WhatsApp visibility";
inline constexpr std::string_view kCannotApplySettings = "Cannot apply WhatsApp settings";
inline constexpr std::string_view kSettingsRefused = "WhatsApp did not apply its privacy setting";
inline constexpr std::string_view kSettingsTimedOut = "WhatsApp settings acknowledgement timed out";
inline constexpr std::string_view kCannotDetach = "Cannot detach WhatsApp bridge";
inline constexpr std::string_view kDetachTimedOut = "WhatsApp bridge detach timed out";
inline constexpr std::string_view kCannotScheduleClear = "Cannot schedule WhatsApp store clearing";
inline constexpr std::string_view kClearNotConfirmed =
    "WhatsApp website store clearing was not confirmed; reconnect or retry disconnect";

// What the view's work is built with. The waits are the longest the caller waits for the main
// thread; tests shorten them.
struct ViewSettings {
  std::shared_ptr<platform::Notifier> notifier;  // none: nothing is shown
  std::chrono::milliseconds install_wait{10000};
  std::chrono::milliseconds detach_wait{10000};
  std::chrono::milliseconds settings_wait{10000};
  std::chrono::milliseconds unload_wait{10000};
  std::chrono::milliseconds clear_wait{30000};
};

// Hands `work` to the main thread without waiting; false once it takes no more work.
bool post(const shell::AppHandle& app, std::function<void()> work);

// Every system this runs on has isolated stores.
core::Status check_supported();

// "01020304-0506-0708-090a-0b0c0d0e0f10" for the bytes 1 to 16.
std::string store_uuid(const std::array<std::uint8_t, kStoreIdSize>& store_id);
shell::WebStore store_of(const std::filesystem::path& data_dir, const std::array<std::uint8_t, kStoreIdSize>& store_id);

// 128 random bits as 32 lower-case hexadecimal digits.
std::string make_nonce();
std::string_view bridge_script();
// The bridge script with every "__NONCE__" replaced by the nonce as a JSON string literal.
std::string script_text(std::string_view nonce);
// "window.__tolvekWhatsAppSettings?.(<previews>, <hold>, <revision>);" from the state.
std::string settings_call(const State& state);

// The guard: about:blank and the WhatsApp Web origin only (https, its host, the default port).
bool allow_navigation(std::string_view address);

// The page-load hook's decision, under the state lock: a start forgets the bridge's report; a
// finished about:blank during a disconnect fires the unload signal; a finished WhatsApp page
// gets the settings call, which is answered.
std::optional<std::string> page_load(State& state, shell::LoadEvent event, std::string_view address);

// Creates the view (at `bounds`, shown or not) and loads WhatsApp Web, or lays out and shows or
// hides the one there is. Call with operation() held.
core::Status ensure_view(const shell::AppHandle& app, const ViewSettings& settings, const shell::ViewBounds& bounds,
                         bool visible);

// The main-thread steps of the view's bridge and store, each waited for as ViewSettings says.
core::Status install(const shell::AppHandle& app, const ViewSettings& settings, const shell::WebStore& store,
                     const std::string& script);
core::Status detach(const shell::AppHandle& app, const ViewSettings& settings);
core::Status clear_store(const shell::AppHandle& app, const ViewSettings& settings,
                         const std::array<std::uint8_t, kStoreIdSize>& store_id);
// Schedules the settings call in the bridge's world; `ack` hears whether it ran.
core::Status queue_settings(const shell::AppHandle& app, const std::string& call,
                            std::optional<core::Sender<bool>> ack);
core::Status apply_settings(const shell::AppHandle& app, const ViewSettings& settings, const std::string& call);

}  // namespace whatsapp_web
