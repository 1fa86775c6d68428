#pragma once
// A child web view that loads nothing, for backends without a renderer (headless, tests): each
// navigation, the first included, goes to the view's handler and commits at once when
// allowed (its load reports started, committed and finished at once); back and forward walk a
// history of committed addresses. It keeps the scripts and message handlers it is given, so
// that what a page would post can be handed to them, and records what it is asked to
// evaluate. Main thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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

  void add_script(UserScript script) { scripts_.push_back(std::move(script)); }
  void add_handler(MessageHandler handler) { handlers_.push_back(std::move(handler)); }
  // Every script and handler goes.
  void detach();
  // Hands the message to the handler of its name and world, as the page would; false when
  // none is there. The message's view is this one.
  bool post_message(ScriptMessage message);
  // Records the evaluation and answers it as `evaluation` says.
  void evaluate(const std::string& world, const std::string& script, std::function<void(bool)> done);

  struct Evaluation {
    std::string world;
    std::string script;
  };

  const ChildViewRequest& request() const { return request_; }
  const std::vector<std::string>& history() const { return history_; }
  const std::vector<UserScript>& scripts() const { return scripts_; }
  const std::vector<MessageHandler>& handlers() const { return handlers_; }
  const std::vector<Evaluation>& evaluations() const { return evaluations_; }

  ViewBounds bounds;
  bool visible = true;
  // False: loads report started and committed, never finished (a page that does not load).
  bool finish_loads = true;
  // The answer to an evaluation: whether it ran without an error, or none to never answer.
  // Unset: every one runs.
  std::function<std::optional<bool>(const Evaluation&)> evaluation;

 private:
  void commit(const std::string& url, bool replace_forward);

  std::shared_ptr<WebView> view_;
  ChildViewRequest request_;
  std::vector<std::string> history_;
  std::vector<UserScript> scripts_;
  std::vector<MessageHandler> handlers_;
  std::vector<Evaluation> evaluations_;
  std::size_t index_ = 0;  // of the current entry, when history_ is not empty
  std::string title_;
};

}  // namespace shell
