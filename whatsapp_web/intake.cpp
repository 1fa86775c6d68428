#include "whatsapp_web/intake.h"

#include <chrono>
#include <utility>

#include "core/json.h"
#include "core/tasks.h"
#include "core/text.h"

namespace whatsapp_web {
namespace {

using core::Json;

constexpr std::size_t kLongestSender = 100;
constexpr std::size_t kLongestPreview = 160;
constexpr std::uint32_t kMostUnread = 9999;
constexpr std::uint8_t kNoticesPerWindow = 5;
constexpr std::chrono::seconds kNoticeWindow{1};

core::Result<std::string> text_member(const Json& object, const char* key) {
  const Json* value = core::find_member(object, key);
  if (!value || !value->is_string()) return core::fail(std::string(key) + " must be a text");
  return value->get<std::string>();
}

core::Result<std::optional<Notification>> notification_of(const Json& message) {
  const Json* it = core::find_member(message, "notification");
  if (!it || it->is_null()) return std::optional<Notification>{};
  if (!it->is_object()) return core::fail("notification must be an object");
  TRY(core::only_keys(*it, {"sender", "preview"}));
  Notification n;
  n.sender = TRY(text_member(*it, "sender"));
  const std::size_t sender = core::count_scalars(n.sender);
  if (sender < 1 || sender > kLongestSender) return core::fail("sender must be 1 to 100 characters");
  if (const Json* preview = core::find_member(*it, "preview"); preview && !preview->is_null()) {
    n.preview = TRY(text_member(*it, "preview"));
    if (core::count_scalars(*n.preview) > kLongestPreview) return core::fail("preview must be at most 160 characters");
  }
  return std::optional<Notification>(std::move(n));
}

}  // namespace

core::Result<Metadata> parse_metadata(std::string_view body) {
  if (body.size() > kMaxBody) return core::fail("longer than 2048 bytes");
  const Json message = TRY(core::parse_strict(body));
  if (!message.is_object()) return core::fail("not an object");
  TRY(core::only_keys(message, {"nonce", "linked", "unread", "notification"}));
  Metadata m;
  m.nonce = TRY(text_member(message, "nonce"));
  const Json* linked = core::find_member(message, "linked");
  if (!linked || !linked->is_boolean()) return core::fail("linked must be a boolean");
  m.linked = linked->get<bool>();
  // 3.0 and -1 are numbers but no count.
  const Json* unread = core::find_member(message, "unread");
  if (!unread || !unread->is_number_unsigned() || unread->get<std::uint64_t>() > kMostUnread)
    return core::fail("unread must be a whole number below 10000");
  m.unread = static_cast<std::uint32_t>(unread->get<std::uint64_t>());
  m.notification = TRY(notification_of(message));
  return m;
}

void accept_metadata(const shell::AppHandle& app, const std::shared_ptr<platform::Notifier>& notifier,
                     std::string_view label, std::string_view origin, std::string_view body) {
  std::optional<std::pair<std::string, std::string>> notice;  // title, body
  {
    auto guard = lock_state();
    State& state = *guard;
    if (label != kViewLabel || origin != kWhatsappOrigin) return;
    if (body.size() > kMaxBody || state.nonce.empty() || state.disconnecting) return;
    auto parsed = parse_metadata(body);
    if (!parsed) return;
    Metadata& m = *parsed;
    if (m.nonce != state.nonce || m.unread > kMostUnread) return;
    if (!m.notification) {
      if (!m.linked) m.unread = 0;
    } else if (!m.linked || (m.notification->preview && !state.settings.previews_enabled)) {
      return;
    }

    if (m.linked && !state.settings.ever_linked) {
      Settings next = state.settings;
      next.ever_linked = true;
      if (save(state, next))
        state.settings = next;
      else
        diagnose(kMarkerNotSaved);
    }
    const auto now = std::chrono::steady_clock::now();
    const bool linked_before = status_for(state, now).linked;
    state.last_seen = now;
    state.linked = m.linked;
    state.unread = m.unread;
    if (!state.notice_window_start || now - *state.notice_window_start >= kNoticeWindow) {
      state.notice_window_start = now;
      state.notices_in_window = 0;
    }
    if (m.notification && linked_before && m.linked && !state.settings.shabbat_hold &&
        state.notices_in_window < kNoticesPerWindow) {
      ++state.notices_in_window;
      notice.emplace(std::move(m.notification->sender),
                     m.notification->preview ? std::move(*m.notification->preview) : std::string(kNewMessage));
    }
  }
  emit_status(app);
  if (!notice || !notifier) return;
  // Off the main thread: the desktop's service may be slow to answer. The outcome is ignored.
  core::Runtime::instance().spawn(
      [notifier, notice = std::move(*notice)] { (void)notifier->notify(notice.first, notice.second); });
}

shell::MessageHandler metadata_handler(const shell::AppHandle& app, const ViewSettings& settings,
                                       const std::shared_ptr<shell::WebView>& view) {
  shell::MessageHandler handler;
  handler.name = std::string(kHandlerName);
  handler.world = std::string(kWorld);
  handler.receive = [app, notifier = settings.notifier, installed = std::weak_ptr<shell::WebView>(view),
                     label = view->label()](const shell::ScriptMessage& m) {
    if (!m.main_frame || m.handler != kHandlerName || m.world != kWorld) return;
    if (!m.view || m.view != installed.lock()) return;
    if (m.origin.protocol != "https" || m.origin.host != kWhatsappHost || (m.origin.port != 443 && m.origin.port != 0))
      return;
    if (!m.text_units || !m.text || *m.text_units > kMaxBody) return;
    accept_metadata(app, notifier, label, kWhatsappOrigin, m.text());
  };
  return handler;
}

}  // namespace whatsapp_web
