/*
 * Each object guards its changing fields with its own mutex and hands out copies, so a reader
 * keeps a stable value while another thread updates. State, origin probe and page address come in
 * through setters and are read back through const getters. Whether a page is local is worked out
 * from its current address at each call, so the answer follows navigation.
 */
#include "shell/window.h"

#include <algorithm>
#include <utility>

#include "shell/events.h"

namespace shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

Origin origin_of(std::string_view url) {
  // "tolvekos://localhost.evil.example" must not pass as local: the origin ends the address
  // or is followed by a path, query or fragment.
  if (url.starts_with(kLocalOrigin)) {
    std::string_view rest = url.substr(kLocalOrigin.size());
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return Origin{};
  }
  return Origin{false, std::string(url)};
}

Window::Window(std::string label, WindowState initial)
    : label_(std::move(label)), state_(std::move(initial)) {}

WindowState Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Window::set_state(WindowState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::optional<DesktopPoint> Window::content_origin() const {
  OriginProbe probe;
  {
    std::lock_guard lock(mutex_);
    probe = origin_probe_;
  }
  // The copy is called after the lock is released: a probe may hop to the main thread, which could
  // itself be waiting for this mutex.
  if (!probe) return std::nullopt;
  return probe();
}

void Window::set_origin_probe(OriginProbe probe) {
  std::lock_guard lock(mutex_);
  origin_probe_ = std::move(probe);
}

WebView::WebView(std::string label, std::shared_ptr<Window> window, std::string url, bool child)
    : label_(std::move(label)), window_(std::move(window)), child_(child), url_(std::move(url)) {}

std::string WebView::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

Origin WebView::origin() const { return origin_of(url()); }

void WebView::set_url(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
  // Cleared under the same lock as the address change, so whoever has read the new address no
  // longer gets the old page's handlers.
  listeners_.clear();
}

void WebView::add_page_listener(std::uint64_t event_id, std::string event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  listeners_.push_back({event_id, std::move(event), handler});
}

bool WebView::remove_page_listener(std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(listeners_, [&](const PageListener& l) { return l.event_id == event_id; }) >
         0;
}

// Handlers come back in registration order, repeats included.
std::vector<std::uint64_t> WebView::page_handlers(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& l : listeners_)
    if (l.event == event) out.push_back(l.handler);
  return out;
}

}  // namespace shell
