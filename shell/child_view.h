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

#include <functional>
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

// A script run in every page of the view, in the top frame only, before the page's own.
struct UserScript {
  std::string source;
};

struct ChildViewRequest {
  std::string label;
  std::string parent = "main";  // the window whose content it lies over
  std::string url;              // the first page; its navigation goes to the handler too
  ViewBounds bounds;
  bool visible = true;
  std::vector<UserScript> scripts;
  ChildViewHandlers handlers;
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
