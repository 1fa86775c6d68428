#pragma once
// Windows and the web views in them. The shell owns one object per label; the backend updates
// their state as the native window changes. Every member is safe to call from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.h"

namespace shell {

// Scheme and host of the program's own pages, served from the embedded assets. Every backend
// serves this origin; a page whose address starts with it is local.
inline constexpr std::string_view kLocalOrigin = "tolvekos://localhost";

// The origin of a page address: local for kLocalOrigin and paths under it, remote otherwise.
Origin origin_of(std::string_view url);

// What the shell asks a backend to create: a window with one web view of the same label.
struct WindowRequest {
  std::string label;
  std::string url;  // full address: kLocalOrigin + "/index.html", or a remote address
  std::string title;
  double width = 800;
  double height = 600;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
};

struct WindowState {
  bool visible = false;
  bool focused = false;
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  std::string title;
  double width = 0;  // inner size, logical pixels
  double height = 0;
  double scale_factor = 1.0;
};

// A point on the desktop in physical pixels.
struct DesktopPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

class Window {
 public:
  // Finds where the content area lies on the desktop; any thread (it hops to the main thread
  // itself when it must).
  using OriginProbe = std::function<std::optional<DesktopPoint>()>;

  Window(std::string label, WindowState initial);
  const std::string& label() const { return label_; }
  WindowState state() const;
  void set_state(WindowState state);

  // The top-left of the content area on the desktop, in physical pixels; none where the
  // backend cannot tell (headless, Wayland) or set no probe.
  std::optional<DesktopPoint> content_origin() const;
  // Backend: how to find it. Runs without this window's lock held.
  void set_origin_probe(OriginProbe probe);

 private:
  const std::string label_;
  mutable std::mutex mutex_;
  WindowState state_;
  OriginProbe origin_probe_;
};

class WebView {
 public:
  // `child`: laid over the window's content for outside pages (child_view.h), without the
  // call bridge and without events.
  WebView(std::string label, std::shared_ptr<Window> window, std::string url, bool child = false);
  const std::string& label() const { return label_; }
  const std::shared_ptr<Window>& window() const { return window_; }
  bool child() const { return child_; }
  std::string url() const;
  Origin origin() const;
  // The backend reports a navigation; the new page starts without listeners.
  void set_url(std::string url);

  // Listeners the page registered through "plugin:event|listen": `handler` is the page's own
  // callback number, which a GUI backend calls when the event arrives.
  void add_page_listener(std::uint64_t event_id, std::string event, std::uint64_t handler);
  bool remove_page_listener(std::uint64_t event_id);
  std::vector<std::uint64_t> page_handlers(std::string_view event) const;

 private:
  struct PageListener {
    std::uint64_t event_id;
    std::string event;
    std::uint64_t handler;
  };
  const std::string label_;
  const std::shared_ptr<Window> window_;
  const bool child_;
  mutable std::mutex mutex_;
  std::string url_;
  std::vector<PageListener> listeners_;
};

}  // namespace shell
