#include "shell/plugins/deep_link.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "shell/plugins/common.h"

namespace shell::plugins {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme of an absolute URL, lower-cased: a letter, then letters, digits, '+', '-' or '.',
// up to the first ':'. Empty when `text` does not start with one.
std::string scheme_of(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || !ascii_alpha(text.front())) return {};
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += ascii_lower(c);
  }
  return scheme;
}

std::vector<std::string> lower_all(std::vector<std::string> schemes) {
  for (auto& s : schemes)
    for (char& c : s) c = ascii_lower(c);
  return schemes;
}

}  // namespace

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
    if (scheme_of(text + ":").empty())
      return core::fail("deep-link settings: \"" + text + "\" is not a URL scheme");
    schemes.push_back(std::move(text));
  }
  return schemes;
}

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> schemes, const std::vector<std::string>& launch_args)
    : schemes_(lower_all(std::move(schemes))), launch_(ours(launch_args)) {}

std::vector<std::string> DeepLinkPlugin::ours(const std::vector<std::string>& urls) const {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    std::string scheme = scheme_of(url);
    for (const auto& s : schemes_)
      if (!scheme.empty() && scheme == s) {
        out.push_back(url);
        break;
      }
  }
  return out;
}

std::string DeepLinkPlugin::name() const { return kDeepLinkName; }

core::Status DeepLinkPlugin::start(AppHandle& app) {
  std::lock_guard lock(mutex_);
  app_ = app;
  return {};
}

void DeepLinkPlugin::invoke(AppHandle&, std::string_view command, Invoke& call) {
  if (command == "get_current") {
    if (launch_.empty()) return call.reply.resolve(nullptr);
    return call.reply.resolve(core::OrderedJson(launch_));
  }
  // The installed package declares the schemes; pages never register or remove them.
  detail::reject_unavailable(call.reply, kDeepLinkName, command, " to pages");
}

std::vector<std::string> DeepLinkPlugin::current() const { return launch_; }

void DeepLinkPlugin::on_open_url(UrlHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::make_shared<const UrlHandler>(std::move(handler)));
}

void DeepLinkPlugin::deliver(const std::vector<std::string>& urls) {
  std::vector<std::string> links = ours(urls);
  if (links.empty()) return;
  std::optional<AppHandle> app;
  std::vector<std::shared_ptr<const UrlHandler>> handlers;
  {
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
  if (app) app->emit(kNewUrlEvent, core::OrderedJson(links));
}

}  // namespace shell::plugins
