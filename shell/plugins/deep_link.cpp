/*
 * Filters URLs down to those with a configured scheme and hands them to pages and native handlers.
 * Links from the launch arguments are filtered once at construction and stay fixed, and pages ask
 * for them with get_current. Later links come through deliver, which runs the registered handlers
 * and then emits an event to the application. The mutex covers the application handle and the
 * handler list, which deliver copies before use.
 */
#include "shell/plugins/deep_link.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/text.h"
#include "shell/plugins/common.h"
#include "url/url.h"

namespace shell::plugins {
namespace {

// The scheme of `text` read as a URL (lower case), empty when it is no URL: the same rule as
// the edition's link check, so a link is taken or dropped in one place.
std::string scheme_of(std::string_view text) {
  auto parsed = url::parse(text);
  return parsed ? parsed->scheme : std::string();
}

std::vector<std::string> lower_all(std::vector<std::string> schemes) {
  for (auto& s : schemes) s = core::ascii_lower(s);
  return schemes;
}

}  // namespace

std::vector<std::string> links_of(const std::vector<std::string>& schemes, const std::vector<std::string>& urls) {
  const std::vector<std::string> wanted = lower_all(schemes);
  std::vector<std::string> out;
  for (const auto& url : urls) {
    const std::string scheme = scheme_of(url);
    if (!scheme.empty() && std::find(wanted.begin(), wanted.end(), scheme) != wanted.end()) out.push_back(url);
  }
  return out;
}

core::Result<std::vector<std::string>> deep_link_schemes(const core::Json& settings) {
  const char* shape = "deep-link settings must be {\"desktop\": {\"schemes\": [text, ...]}}";
  if (!settings.is_object() || !settings.contains("desktop") || !settings["desktop"].is_object())
    return core::fail(shape);
  const core::Json& desktop = settings["desktop"];
  if (!desktop.contains("schemes") || !desktop["schemes"].is_array()) return core::fail(shape);
  std::vector<std::string> schemes;
  for (const auto& s : desktop["schemes"]) {
    if (!s.is_string()) return core::fail(shape);
    std::string text = s.get<std::string>();
    // Adding a colon makes the text a minimal URL, and the parsed scheme must equal the whole
    // text. "a:b" becomes "a:b:", whose scheme is just "a", so it is refused.
    if (text.empty() || scheme_of(text + ":") != core::ascii_lower(text))
      return core::fail("deep-link settings: \"" + text + "\" is not a URL scheme");
    schemes.push_back(std::move(text));
  }
  return schemes;
}

// launch_ is computed from the schemes_ member, as the parameter has been moved from by then.
// schemes_ must therefore stay declared before launch_ in the class.
DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> schemes, const std::vector<std::string>& launch_args)
    : schemes_(std::move(schemes)), launch_(links_of(schemes_, launch_args)) {}

std::string DeepLinkPlugin::name() const { return kDeepLinkName; }

core::Status DeepLinkPlugin::start(AppHandle& app) {
  std::lock_guard lock(mutex_);
  app_ = app;
  return {};
}

void DeepLinkPlugin::invoke(AppHandle&, std::string_view command, Invoke& call) {
  if (command == "get_current") {
    // No launch link is answered with null, not with an empty array.
    if (launch_.empty()) return call.reply.resolve(nullptr);
    return call.reply.resolve(core::OrderedJson(launch_));
  }
  // The installed package declares the schemes; pages never register or remove them.
  detail::reject_unavailable(call.reply, kDeepLinkName, command, " to pages");
}

std::vector<std::string> DeepLinkPlugin::current() const { return launch_; }

void DeepLinkPlugin::on_open_url(UrlHandler handler) {
  std::lock_guard lock(mutex_);
  // Shared pointers let deliver copy the list cheaply and keep each handler alive while it runs.
  handlers_.push_back(std::make_shared<const UrlHandler>(std::move(handler)));
}

void DeepLinkPlugin::deliver(const std::vector<std::string>& urls) {
  std::vector<std::string> links = links_of(schemes_, urls);
  if (links.empty()) return;
  std::optional<AppHandle> app;
  std::vector<std::shared_ptr<const UrlHandler>> handlers;
  {
    // The lock ends before any handler runs, so a handler may call on_open_url without deadlock;
    // one added that way first sees the next delivery.
    std::lock_guard lock(mutex_);
    app = app_;
    handlers = handlers_;
  }
  for (const auto& handler : handlers) {
    try {
      (*handler)(links);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "deep-link: a link handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "deep-link: a link handler failed\n");
    }
  }
  // Before start has stored the application there is nothing to emit to, so such links reach the
  // handlers only.
  if (app) app->emit(kNewUrlEvent, core::OrderedJson(links));
}

}  // namespace shell::plugins
