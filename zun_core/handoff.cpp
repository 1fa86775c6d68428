/*
 * Reads the agent's persona and hands the user over to the agent's chat in another app through a
 * link. The hand-off checks for the app, copies the text, looks up the agent id, then opens the
 * link; the first failure among the check, the lookup and the opening ends it with a message for
 * the user.
 */
#include "zun_core/handoff.h"

#include "core/files.h"
#include "core/text.h"
#include "workspace/workspace.h"
#include "zun_core/folders.h"

namespace zun_core {
namespace {

constexpr const char* kAppMissing =
    "Grok Bot isn\u2019t installed on this Mac, so I can\u2019t open your agent\u2019s chat. Install Grok Bot, then try again.";
constexpr const char* kNoHandoffSetting = "Set up an agent handoff in your workspace first";
constexpr const char* kOpenFailed = "Couldn\u2019t open your agent\u2019s chat in Grok Bot.";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// A file that cannot be read and text that does not parse both give null, so the caller cannot
// tell them apart.
core::Json persona_get() {
  auto text = core::read_file(zun_dir() / "persona.local.json", kMaxPersonaBytes);
  if (!text) return nullptr;
  auto value = core::parse_strict(*text);
  return value ? std::move(*value) : core::Json(nullptr);
}

bool handoff_app_installed(const HandoffServices& services) { return services.handlers->has_handler(kHandoffScheme); }

std::string handoff_link(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link = kHandoffLinkBase;
  // Works byte by byte: "a b" becomes "a%20b" and "é" in UTF-8 becomes "%C3%A9". The unsigned cast
  // keeps bytes from 0x80 up from giving a negative index into kHex.
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      link += ch;
    } else {
      link += '%';
      link += kHex[c >> 4];
      link += kHex[c & 0xF];
    }
  }
  return link;
}

core::Result<core::OrderedJson> open_zun2(const HandoffServices& services, const std::optional<std::string>& copy_text) {
  if (!handoff_app_installed(services)) return core::fail(workspace::agent_text(kAppMissing));
  // Comes after the app check so that a refusal there leaves the clipboard alone. A failed copy
  // does not stop the hand-off.
  if (copy_text && !core::is_blank(*copy_text)) (void)services.clipboard->copy(*copy_text);
  const auto id = workspace::setting("handoffAgentId");
  if (!id) return core::fail(kNoHandoffSetting);
  const std::string link = handoff_link(*id);
  const bool opened = services.opener->open(link).has_value();
  log(std::string("hand to zun2 open ok=") + (opened ? "true" : "false"));
  if (!opened) return core::fail(workspace::agent_text(kOpenFailed));
  core::OrderedJson out = core::OrderedJson::object();
  out["open"] = true;
  out["url"] = link;
  return out;
}

}  // namespace zun_core
