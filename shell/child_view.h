#pragma once
// Child web views: pages laid over a window's content at a rectangle, for outside sites. A
// child has no call bridge and receives no events; its owner learns what its page does only
// through the handlers it gives at creation, which decide its navigations.
//
//   shell::ChildViewRequest request;
//   request.label = "pane-1";
//   request.url = "https://example.com/";
//   request.bounds = {0, 40, 800, 600};
//   request.handlers.navigation = [](const shell::NavigationRequest& n) { return allowed(n.url); };
//   auto view = app.create_child_view(request);   // main thread
//
// Handlers run on the main thread and must not wait for it.
//
// A child may keep its website data (cookies, storage, caches) in a store of its own, run
// scripts in a world of their own that the page's scripts cannot see, and hear messages that
// scripts of a world post to a named handler. Those are added after creation through
// AppHandle (add_view_script, add_view_message_handler) and removed together (detach_view).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// A rectangle inside a window's content area, in logical pixels from its top-left corner.
struct ViewBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ViewBounds&) const = default;
};

// A navigation the page in a child view is about to make, in any of its frames.
struct NavigationRequest {
  std::string url;
  bool user_gesture = false;  // started by the user's click or key press
  bool redirect = false;      // a server's redirect of an earlier navigation
  bool history = false;       // back, forward or reload
};

enum class LoadEvent { started, committed, finished };

struct ChildViewHandlers {
  // Whether the view makes the navigation; unset: every one is made.
  std::function<bool(const NavigationRequest&)> navigation;
  // A page asked for a new window (a link that targets one, window.open). The window is never
  // opened, whatever the handler does.
  std::function<void(const NavigationRequest&)> new_window;
  // The page's title changed.
  std::function<void(const std::string& title)> title;
  std::function<void(LoadEvent event, const std::string& url)> load;
};

// A script run in every page of the view, in the top frame only, before the page's own. In a
// named world it shares no variables with the page's own scripts, nor they with it.
struct UserScript {
  std::string source;
  std::string world = {};  // empty: the page's own
};

// Where a child's website data lives, in folders of its own that no view naming other folders
// shares. Children that name none share one store.
struct WebStore {
  std::filesystem::path data;
  std::filesystem::path cache;
  bool operator==(const WebStore&) const = default;
};

class WebView;

// The origin of the frame a message came from; port 0 is the scheme's default.
struct MessageOrigin {
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
};

// What a script posted with window.webkit.messageHandlers.<handler>.postMessage(body).
struct ScriptMessage {
  std::shared_ptr<WebView> view;  // the view it came from
  std::string handler;
  std::string world;  // the world of the script that posted it
  bool main_frame = true;
  MessageOrigin origin;
  // A text body: its length in UTF-16 code units, and what makes its UTF-8 form (callable while
  // the handler runs), so that a receiver refusing long bodies never copies one. Any other
  // body: none.
  std::optional<std::size_t> text_units;
  std::function<std::string()> text;
};

// Reached only by scripts of `world`, as window.webkit.messageHandlers.<name>.
struct MessageHandler {
  std::string name;
  std::string world = {};  // empty: the page's own
  std::function<void(const ScriptMessage&)> receive;
};

struct ChildViewRequest {
  std::string label;
  std::string parent = "main";  // the window whose content it lies over
  std::string url;              // the first page; its navigation goes to the handler too
  ViewBounds bounds;
  bool visible = true;
  std::vector<UserScript> scripts;
  ChildViewHandlers handlers;
  std::optional<WebStore> store;  // none: the store children share
  std::string user_agent;         // empty: the backend's own
};

enum class ViewAction { back, forward, stop, reload };

// What a child view shows now.
struct ViewSnapshot {
  std::string url;  // empty before its first page
  std::string title;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool loading = false;
};

}  // namespace shell
