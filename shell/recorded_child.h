#pragma once
// A child web view that loads nothing, for backends without a renderer (headless, tests): each
// navigation, the first included, goes to the view's handler and commits at once when
// allowed; back and forward walk a history of committed addresses. Main thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "shell/child_view.h"
#include "shell/window.h"

namespace shell {

class RecordedChild {
 public:
  RecordedChild(std::shared_ptr<WebView> view, ChildViewRequest request);

  // Asks the handler; true when the navigation was made.
  bool navigate(const NavigationRequest& navigation);
  // back and forward navigate to the neighbouring entry (a history navigation), reload to the
  // current one; stop has nothing to stop.
  void act(ViewAction action);
  // The page set its title.
  void set_title(std::string title);
  // The page asked for a new window: the handler hears of it; nothing opens.
  void request_window(const NavigationRequest& navigation);
  ViewSnapshot snapshot() const;

  const ChildViewRequest& request() const { return request_; }
  const std::vector<std::string>& history() const { return history_; }

  ViewBounds bounds;
  bool visible = true;

 private:
  void commit(const std::string& url, bool replace_forward);

  std::shared_ptr<WebView> view_;
  ChildViewRequest request_;
  std::vector<std::string> history_;
  std::size_t index_ = 0;  // of the current entry, when history_ is not empty
  std::string title_;
};

}  // namespace shell
